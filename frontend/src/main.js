import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { isAlarmTonePlaying } from './alarm/alarmTone.js';
import { AlarmStore, NoticeStore, SessionStore, SyncProgressStore } from './lib/stores.js';
import { get } from 'svelte/store';

// The desktop window drawn in software (no graphics driver for GL) says so; the style sheet
// then draws its shadows without blur, which costs tens of milliseconds a frame there.
if (window.__dosarinDrawing === 'software') document.documentElement.dataset.drawing = 'software';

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
