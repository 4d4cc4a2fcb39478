import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { NoticeStore } from './stores.js';
import { dismissNotice, showNotice } from './notices.js';

const titles = () => get(NoticeStore).map((n) => n.title);

describe('notices', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    NoticeStore.set([]);
  });

  it('numbers notices with one page-wide counter and removes each 4 s after it was shown', () => {
    const ids = [];
    ids.push(showNotice({ type: 'success', title: 'a', message: '' }));
    vi.advanceTimersByTime(1000);
    ids.push(showNotice({ type: 'success', title: 'b', message: '' }));
    vi.advanceTimersByTime(1000);
    ids.push(showNotice({ type: 'success', title: 'c', message: '' }));
    expect(ids).toEqual([1, 2, 3]);
    expect(titles()).toEqual(['a', 'b', 'c']);

    vi.advanceTimersByTime(1999); // t = 3999
    expect(titles()).toEqual(['a', 'b', 'c']);
    vi.advanceTimersByTime(1); // t = 4000
    expect(titles()).toEqual(['b', 'c']);
    vi.advanceTimersByTime(1000);
    expect(titles()).toEqual(['c']);
    vi.advanceTimersByTime(1000);
    expect(titles()).toEqual([]);

    // The counter never resets, even with the list empty.
    expect(showNotice({ type: 'error', title: 'd', message: 'm' })).toBe(4);
  });

  it('keeps alarm notices until dismissed and ignores unknown or repeated dismissals', () => {
    const alarm = showNotice({ type: 'alarm', title: 'alarm', message: 'x' });
    const warning = showNotice({ type: 'warning', title: 'warn', message: 'y' });
    vi.advanceTimersByTime(60_000);
    expect(titles()).toEqual(['alarm']);
    dismissNotice(warning);
    dismissNotice(9999);
    expect(titles()).toEqual(['alarm']);
    dismissNotice(alarm);
    expect(get(NoticeStore)).toEqual([]);
  });

  it('a notice dismissed early is not disturbed by its own timer', () => {
    const first = showNotice({ type: 'success', title: 'first', message: '' });
    dismissNotice(first);
    vi.advanceTimersByTime(2000);
    showNotice({ type: 'success', title: 'second', message: '' });
    vi.advanceTimersByTime(2000); // first's timer fires now
    expect(titles()).toEqual(['second']);
  });
});
