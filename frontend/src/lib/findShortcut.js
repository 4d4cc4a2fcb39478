// "/" or Ctrl+K (Cmd+K) from any screen: the patient search, focused and its text selected.
// "/" is left alone while the user types in a field; neither key acts while a dialog is open.
import { get } from 'svelte/store';
import { SessionStore } from './stores.js';
import { navigate, parseLocation } from './router.js';

export const SEARCH_ID = 'patient-search';
let focusOnArrival = false;

function typingIn(target) {
  if (!(target instanceof Element)) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

// Whether the patients screen, on opening, should take the focus to its search (once).
export function takeSearchFocus() {
  const take = focusOnArrival;
  focusOnArrival = false;
  return take;
}

export function onFindKey(event) {
  const slash = event.key === '/' && !event.ctrlKey && !event.metaKey && !event.altKey;
  const ctrlK = (event.key === 'k' || event.key === 'K') && (event.ctrlKey || event.metaKey) && !event.altKey;
  if (!slash && !ctrlK) return;
  if (slash && typingIn(event.target)) return;
  if (ctrlK && typingIn(event.target) && event.target.id !== SEARCH_ID) return;
  if (!get(SessionStore).isLoggedIn) return;
  if (document.querySelector('[aria-modal="true"]')) return;
  event.preventDefault();
  // The box is there only while the list is shown. Right after a link is followed the address
  // has already changed while the list stays until the change is announced: the address goes
  // back to the list's, so the list stays and its box keeps the focus.
  const box = document.getElementById(SEARCH_ID);
  if (box) {
    if (parseLocation(window.location.href).path !== '/patients') navigate('/patients');
    box.focus();
    box.select();
    return;
  }
  focusOnArrival = true;
  navigate('/patients');
}

export function installFindShortcut() {
  window.addEventListener('keydown', onFindKey);
  return () => window.removeEventListener('keydown', onFindKey);
}
