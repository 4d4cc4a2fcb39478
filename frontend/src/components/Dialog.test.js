// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { createRawSnippet, flushSync, mount, unmount } from 'svelte';
import Dialog from './Dialog.svelte';

let component;
let state;

function open(size) {
  state = { show: true };
  const target = document.body.appendChild(document.createElement('div'));
  component = mount(Dialog, {
    target,
    props: {
      title: 'Reveal Phone Number',
      size,
      get show() {
        return state.show;
      },
      set show(value) {
        state.show = value;
      },
      children: createRawSnippet(() => ({ render: () => '<label>Code <input id="code"></label>' })),
    },
  });
  flushSync();
}

afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
});

const card = () => document.querySelector('[role="dialog"]');

describe('Dialog', () => {
  it.each([
    ['sm', '400px'],
    ['md', '520px'],
    ['lg', '680px'],
    [undefined, '520px'],
  ])('size %s is %s wide, with the title, a close cross and the content', (size, width) => {
    open(size);
    expect(card().style.width).toBe(width);
    expect(card().querySelector('h2').textContent).toBe('Reveal Phone Number');
    expect(card().querySelector('.dialog-close').textContent).toBe('\u2715');
    expect(card().querySelector('#code')).not.toBeNull();
    expect(document.activeElement.id).toBe('code');
  });

  it('closes by the cross', () => {
    open('sm');
    card().querySelector('.dialog-close').click();
    expect(state.show).toBe(false);
  });

  it('closes by a click on the backdrop, not on the card', () => {
    open('md');
    card().querySelector('#code').click();
    card().click();
    expect(state.show).toBe(true);
    document.querySelector('.backdrop').click();
    expect(state.show).toBe(false);
  });

  it('closes on Escape', () => {
    open('lg');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(state.show).toBe(true);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(state.show).toBe(false);
  });
});
