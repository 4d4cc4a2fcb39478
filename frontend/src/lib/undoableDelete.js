// A delete that can be undone: the back-end answers a token, and a notice offers "Undo" for
// 10 seconds; undoing puts back exactly what the delete took out (the back-end keeps it a
// little longer than the notice shows, for a slow answer). `what` names the record in the
// notice ("Amoxicillin and its 2 reminders"); `restored` runs after a successful undo.
import { PatientService, errorText } from './backend.js';
import { UNDO_LIFETIME_MS, showNotice } from './notices.js';

export async function deleteWithUndo({ remove, what, restored }) {
  let token;
  try {
    token = await remove();
  } catch (err) {
    showNotice({ type: 'error', title: 'Not deleted', message: errorText(err) || 'Failed to delete' });
    return false;
  }
  if (!token) {
    showNotice({ type: 'success', title: 'Deleted', message: `${what} was already gone` });
    return true;
  }
  showNotice({
    type: 'success',
    title: 'Deleted',
    message: `${what} deleted`,
    action: 'Undo',
    lifetime: UNDO_LIFETIME_MS,
    onAction: async () => {
      try {
        await PatientService.UndoDelete(token);
        showNotice({ type: 'success', title: 'Restored', message: `${what} is back` });
        restored?.();
      } catch (err) {
        showNotice({ type: 'error', title: 'Not restored', message: errorText(err) || 'Failed to undo' });
      }
    },
  });
  return true;
}

// "and its 2 reminders", "and its reminder", '' for none.
export function andIts(count, one, many) {
  if (!count) return '';
  return count === 1 ? ` and its ${one}` : ` and its ${count} ${many}`;
}
