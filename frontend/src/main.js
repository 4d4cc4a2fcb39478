import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { isAlarmTonePlaying } from './alarm/alarmTone.js';
import { AlarmStore, NoticeStore, SessionStore, SyncProgressStore } from './lib/stores.js';
import { get } from 'svelte/store';

mount(App, { target: document.getElementById('app') });

// Test builds only (vite build --mode e2e): a read-only view of the page's state.
if (__DOSARIN_TEST_HOOK__) {
  window.__dosarinTest = {
    alarmTonePlaying: () => isAlarmTonePlaying(),
    session: () => get(SessionStore),
    notices: () => get(NoticeStore),
    syncProgress: () => get(SyncProgressStore),
    alarm: () => get(AlarmStore),
  };
}
