import { describe, expect, it, vi } from 'vitest';
import { listHeadReader } from './listHead.js';

const answer = (entries) => JSON.stringify({ result: entries });
const entries = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, first_name: `P${i + 1}`, note: 'a } ] " \\ {' }));

// Feeds `text` in pieces of `size` characters; returns what push gave, and at which piece.
function feed(text, count, size) {
  const reader = listHeadReader(count);
  const given = [];
  for (let at = 0, piece = 0; at < text.length; at += size, piece++) {
    const first = reader.push(text.slice(at, at + size));
    if (first) given.push({ piece, first });
  }
  return given;
}

describe('listHeadReader', () => {
  it.each([1, 7, 64, 100000])('gives the first entries once, in pieces of %i characters, braces in strings included', (size) => {
    const text = answer(entries(30));
    const given = feed(text, 10, size);
    expect(given).toHaveLength(1);
    expect(given[0].first).toEqual(entries(10));
  });

  it.each([
    ['a shorter list', answer(entries(3))],
    ['an empty list', answer([])],
    ['no list', answer(null)],
    ['an error', JSON.stringify({ error: 'not signed in' })],
    ['a list in another shape', JSON.stringify({ result: { list: entries(20) } })],
  ])('gives nothing for %s', (_, text) => {
    expect(feed(text, 10, 5)).toEqual([]);
  });
});

describe('a list answer read as it arrives', () => {
  async function loadBackend() {
    vi.resetModules();
    globalThis.window = {};
    return import('./backend.js');
  }

  // Answers with the text in the pieces given.
  function answerInPieces(pieces) {
    vi.stubGlobal('fetch', async () => {
      const bytes = pieces.map((p) => new TextEncoder().encode(p));
      return new Response(new ReadableStream({ pull(controller) {
        if (bytes.length) controller.enqueue(bytes.shift());
        else controller.close();
      } }), { status: 200 });
    });
  }

  it('hands the first page over before the rest, then resolves with the whole list', async () => {
    const backend = await loadBackend();
    const text = answer(entries(50));
    answerInPieces([text.slice(0, 900), text.slice(900, 2000), text.slice(2000)]);
    const seen = [];
    const list = await backend.PatientService.GetPatients({ count: 10, onHead: (first) => seen.push(first) });
    expect(seen).toEqual([entries(10)]);
    expect(list).toEqual(entries(50));
    vi.unstubAllGlobals();
  });

  it('gives only the whole list when it came at once', async () => {
    const backend = await loadBackend();
    answerInPieces([answer(entries(25))]);
    const onHead = vi.fn();
    await expect(backend.PatientService.GetPatients({ count: 10, onHead })).resolves.toEqual(entries(25));
    expect(onHead).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});
