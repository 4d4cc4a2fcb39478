import { describe, expect, it } from 'vitest';
import { formatTime12 } from './time.js';

describe('formatTime12', () => {
  it.each([
    ['09:05', '9:05 AM'],
    ['00:30', '12:30 AM'],
    ['12:00', '12:00 PM'],
    ['23:59', '11:59 PM'],
    ['14:30:00', '2:30 PM'],
    ['7:', '7:00 AM'],
    ['noon', 'noon'],
    ['ab:cd', 'ab:cd'],
    ['', ''],
    [undefined, ''],
    [null, ''],
  ])('%j -> %j', (input, expected) => {
    expect(formatTime12(input)).toBe(expected);
  });
});
