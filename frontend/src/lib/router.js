// Routing by the location's hash: "#/patients/12?x=1" -> path "/patients/12", query "x=1".
import { writable } from 'svelte/store';

export const routes = [
  { name: 'dashboard', pattern: '/' },
  { name: 'patients', pattern: '/patients' },
  { name: 'patientDetail', pattern: '/patients/:id' },
  { name: 'reminders', pattern: '/reminders' },
  { name: 'calls', pattern: '/calls' },
  { name: 'sync', pattern: '/sync' },
  { name: 'settings', pattern: '/settings' },
];

// The text after "#" when the address contains "#/", else "/"; split at the first "?".
export function parseLocation(href) {
  const at = href.indexOf('#/');
  const location = at < 0 ? '/' : href.slice(at + 1);
  const q = location.indexOf('?');
  return q < 0
    ? { path: location, query: '' }
    : { path: location.slice(0, q), query: location.slice(q + 1) };
}

function segments(path) {
  return path.split('/').slice(1);
}

// Matches without regard to letter case and with an optional trailing "/"; ":id" takes one
// non-empty segment, URI-decoded. Returns { name, params } or null.
export function matchRoute(path) {
  let trimmed = path;
  if (trimmed.length > 1 && trimmed.endsWith('/')) trimmed = trimmed.slice(0, -1);
  const parts = segments(trimmed);
  for (const route of routes) {
    const want = route.pattern === '/' ? [''] : segments(route.pattern);
    if (want.length !== parts.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < want.length && ok; i++) {
      if (want[i].startsWith(':')) {
        if (parts[i] === '') ok = false;
        else {
          try {
            params[want[i].slice(1)] = decodeURIComponent(parts[i]);
          } catch {
            ok = false;
          }
        }
      } else if (want[i].toLowerCase() !== parts[i].toLowerCase()) ok = false;
    }
    if (ok) return { name: route.name, params };
  }
  return null;
}

function currentHref() {
  return typeof window === 'undefined' ? '' : window.location.href;
}

// The current { path, query }; re-read on every change of the hash.
export const currentLocation = writable(parseLocation(currentHref()));

function refresh() {
  currentLocation.set(parseLocation(currentHref()));
}

if (typeof window !== 'undefined') window.addEventListener('hashchange', refresh);

// Goes to the path, adding a history entry.
export function navigate(path) {
  window.location.hash = '#' + path;
}

// Replaces the current history entry, without a new one, and re-evaluates the route.
export function replaceLocation(path) {
  window.history.replaceState(window.history.state, '', '#' + path);
  refresh();
}

// The query string's parameters, e.g. queryParams("add=true").get("add").
export function queryParams(query) {
  return new URLSearchParams(query);
}
