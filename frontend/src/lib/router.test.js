import { describe, expect, it } from 'vitest';
import { matchRoute, parseLocation } from './router.js';

describe('parseLocation', () => {
  it.each([
    ['http://127.0.0.1:8080/?token=abc', { path: '/', query: '' }],
    ['dosarin://app/', { path: '/', query: '' }],
    ['dosarin://app/#section', { path: '/', query: '' }],
    ['dosarin://app/#/', { path: '/', query: '' }],
    ['http://127.0.0.1:8080/?token=abc#/patients?add=true', { path: '/patients', query: 'add=true' }],
    ['dosarin://app/#/patients/12?a=1?b=2', { path: '/patients/12', query: 'a=1?b=2' }],
  ])('%s', (href, expected) => {
    expect(parseLocation(href)).toEqual(expected);
  });
});

describe('matchRoute', () => {
  it.each([
    ['/', 'dashboard', {}],
    ['/PATIENTS/', 'patients', {}],
    ['/patients', 'patients', {}],
    ['/patients/12', 'patientDetail', { id: '12' }],
    ['/Patients/12/', 'patientDetail', { id: '12' }],
    ['/patients/a%20b', 'patientDetail', { id: 'a b' }],
    ['/reminders', 'reminders', {}],
    ['/Sync', 'sync', {}],
    ['/settings/', 'settings', {}],
  ])('%s selects %s', (path, name, params) => {
    expect(matchRoute(path)).toEqual({ name, params });
  });

  it.each(['/nothing-here', '/patients/12/extra', '/patients//', '/patients/%E0%A4%A', '', '/remindersx'])(
    '%j matches nothing',
    (path) => {
      expect(matchRoute(path)).toBeNull();
    },
  );
});
