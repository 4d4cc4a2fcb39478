import { expect, it } from 'vitest';
import { CallError } from './backend.js';
import { asksForRemoval, removalLines, unfinishedImportText } from './localRecords.js';

it('says exactly what a removal loses, or that nothing exists only here', () => {
  const lines = removalLines({
    pharmacy_name: 'Corner Pharmacy',
    patients: 12,
    only_here: '3 patients not uploaded, 41 call records and 12 reveal records',
  });
  expect(lines.loss).toBe('3 patients not uploaded, 41 call records and 12 reveal records exist only on this computer and will be lost for good.');
  expect(lines.confirm).toBe('3 patients not uploaded, 41 call records and 12 reveal records will be lost for good. This cannot be undone.');
  expect(lines.lead).toContain('the records of Corner Pharmacy from this computer: 12 patients');
  const nothing = removalLines({ pharmacy_id: 'PH-7', patients: 1, only_here: 'nothing' });
  expect(nothing.pharmacy).toBe('PH-7');
  expect(nothing.loss).toBe('Nothing exists only on this computer: everything was uploaded.');
  expect(nothing.confirm).toBe('The 1 patient of PH-7 will be removed from this computer.');
});

it('tells an unfinished import from a finished one, and a refusal that asks for removal', () => {
  expect(unfinishedImportText({ import_total: 0, import_done: 0 })).toBe('');
  expect(unfinishedImportText(null)).toBe('');
  expect(unfinishedImportText({ import_total: 30000, import_done: 5000 })).toBe(
    'The last sign-in brought in 5,000 of 30,000 patients from the cloud. The rest comes in at the next sign-in, or now.',
  );
  expect(asksForRemoval(new CallError('this computer holds the records of A (…): remove them', 'other_pharmacy'))).toBe(true);
  expect(asksForRemoval(new CallError('this computer holds the records of A (…): remove them'))).toBe(false);
  expect(asksForRemoval(new CallError('invalid app code'))).toBe(false);
  expect(asksForRemoval(undefined)).toBe(false);
});
