// Texts about the records this computer keeps for a pharmacy (AuthService.GetLocalRecords):
// what their removal loses, and an unfinished sign-in import.

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

export function pharmacyOf(records) {
  return records?.pharmacy_name || records?.pharmacy_id || 'this pharmacy';
}

// Whether a refused sign-in asks for another pharmacy's records to be removed first.
export function asksForRemoval(err) {
  return err?.kind === 'other_pharmacy';
}

// The lines of the removal dialog.
export function removalLines(records) {
  const pharmacy = pharmacyOf(records);
  const onlyHere = records?.only_here || 'nothing';
  const patients = plural(records?.patients ?? 0, 'patient', 'patients');
  const loss =
    onlyHere === 'nothing'
      ? 'Nothing exists only on this computer: everything was uploaded.'
      : `${onlyHere[0].toUpperCase()}${onlyHere.slice(1)} exist only on this computer and will be lost for good.`;
  return {
    pharmacy,
    lead: `This removes the records of ${pharmacy} from this computer: ${patients} with their medications, reminders, calls and reveals.`,
    loss,
    back: `What was uploaded comes back at the next sign-in to ${pharmacy}.`,
    confirm:
      onlyHere === 'nothing'
        ? `The ${patients} of ${pharmacy} will be removed from this computer.`
        : `${onlyHere[0].toUpperCase()}${onlyHere.slice(1)} will be lost for good. This cannot be undone.`,
  };
}

// The dashboard's line about an import that did not finish, or '' when none is unfinished.
export function unfinishedImportText(records) {
  const total = records?.import_total ?? 0;
  if (total <= 0) return '';
  const done = Math.min(records?.import_done ?? 0, total);
  return `The last sign-in brought in ${done.toLocaleString('en-US')} of ${plural(total, 'patient', 'patients').replace(/^\d+/, total.toLocaleString('en-US'))} from the cloud. The rest comes in at the next sign-in, or now.`;
}
