// @vitest-environment jsdom
import { afterEach, beforeEach, expect, it } from 'vitest';
import { onFindKey, takeSearchFocus } from './findShortcut.js';
import { signIn, signOut } from './stores.js';
import { replaceLocation } from './router.js';

function press(key, target = document.body, mods = {}) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
  Object.defineProperty(event, 'target', { value: target });
  onFindKey(event);
  return event.defaultPrevented;
}

beforeEach(() => {
  signIn({ email: 'a@b.test' });
  replaceLocation('/reminders');
  takeSearchFocus();
});

afterEach(() => {
  document.body.innerHTML = '';
  signOut();
});

it('"/" and Ctrl+K go to the patient search from any screen, but not from a field or over a dialog', () => {
  document.body.innerHTML = '<input id="other"><div aria-modal="true" hidden></div>';
  const other = document.getElementById('other');
  expect(press('/', other)).toBe(false);
  expect(press('k', other, { ctrlKey: true })).toBe(false);
  expect(press('/')).toBe(false); // a dialog is open
  document.querySelector('[aria-modal]').remove();
  expect(press('a')).toBe(false);
  expect(press('/')).toBe(true);
  expect(window.location.hash).toBe('#/patients');
  expect(takeSearchFocus()).toBe(true);
  expect(takeSearchFocus()).toBe(false);

  // On the list itself the box takes the focus with its text selected; "/" typed there is text.
  replaceLocation('/patients');
  document.body.innerHTML = '<input id="patient-search" value="okoro"><button id="b">x</button>';
  const box = document.getElementById('patient-search');
  expect(press('K', document.getElementById('b'), { metaKey: true })).toBe(true);
  expect(document.activeElement).toBe(box);
  expect([box.selectionStart, box.selectionEnd]).toEqual([0, 5]);
  expect(press('/', box)).toBe(false);
  expect(press('k', box, { ctrlKey: true })).toBe(true);
  signOut();
  expect(press('/', document.getElementById('b'))).toBe(false);
});

it('"/" pressed while a link from the list to another screen is followed keeps the list, its search focused', () => {
  replaceLocation('/patients');
  document.body.innerHTML = '<input id="patient-search" value="okoro"><a id="link" href="#/reminders">R</a>';
  // The address has changed; the change is not yet announced, so the list is still shown.
  window.history.replaceState(null, '', '#/reminders');
  expect(press('/', document.getElementById('link'))).toBe(true);
  expect(window.location.hash).toBe('#/patients');
  const box = document.getElementById('patient-search');
  expect(document.activeElement).toBe(box);
  expect([box.selectionStart, box.selectionEnd]).toEqual([0, 5]);
  expect(takeSearchFocus()).toBe(false);
});
