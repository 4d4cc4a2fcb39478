// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import PrescriptionItemBuilder from './PrescriptionItemBuilder.svelte';
import { initialBuilder } from './prescription.js';

let component;
const state = $state({ builder: initialBuilder(), prescriber: '' });

function open({ single = false, catalogue = [] } = {}) {
  state.builder = initialBuilder();
  state.prescriber = '';
  component = mount(PrescriptionItemBuilder, {
    target: document.body,
    props: {
      idPrefix: 't',
      single,
      catalogue,
      get builder() {
        return state.builder;
      },
      set builder(v) {
        state.builder = v;
      },
      get prescriber() {
        return state.prescriber;
      },
      set prescriber(v) {
        state.prescriber = v;
      },
    },
  });
  flushSync();
}

afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const el = (id) => document.getElementById(`t-${id}`);
const labelOf = (id) => document.querySelector(`label[for="t-${id}"]`)?.textContent;

function set(id, value, event = 'input') {
  el(id).value = String(value);
  el(id).dispatchEvent(new Event(event, { bubbles: true }));
  flushSync();
}

function press(text) {
  [...document.querySelectorAll('button')].find((b) => b.textContent.includes(text)).click();
  flushSync();
}

describe('PrescriptionItemBuilder', () => {
  it('recomputes the duration when its inputs change, never when the duration is typed', () => {
    open();
    expect(el('duration').value).toBe('30');
    set('frequency', 'Once daily', 'change');
    expect(el('duration').value).toBe('1');
    set('duration', '9');
    set('frequency', 'As needed', 'change');
    expect(el('duration').value).toBe('9');
    press('Use Cards/Strips');
    set('cards', 3);
    set('per-card', 10);
    set('frequency', 'Twice daily', 'change');
    expect(el('duration').value).toBe('15');
    set('duration', '20');
    press('Capsule');
    expect(state.builder.duration).toBe(15);
    set('cards', '');
    expect(state.builder.cards).toBeNull();
    expect(state.builder.duration).toBe(15);
  });

  it('shows packaging only for tablets and capsules, and hidden fields keep their values', () => {
    open();
    press('Use Cards/Strips');
    set('cards', 3);
    set('per-card', 10);
    expect(labelOf('per-card')).toBe('Tablets per Card*');
    expect(el('quantity')).toBeNull();
    press('Syrup');
    expect(el('packaging')).toBeNull();
    expect(labelOf('quantity')).toBe('Total Quantity (ml) *');
    expect(document.querySelector('[aria-pressed="true"]').textContent).toContain('Syrup');
    press('Drops');
    expect(labelOf('quantity')).toBe('Total Quantity (drop(s)) *');
    press('Capsule');
    expect(el('packaging').getAttribute('aria-checked')).toBe('true');
    expect([el('cards').value, el('per-card').value]).toEqual(['3', '10']);
    expect(labelOf('per-card')).toBe('Capsules per Card*');
    expect(state.builder.formType).toBe('Capsule');
  });

  it('the detail screen variant adds the prescriber after the start date and its own duration hint', () => {
    open({ single: true });
    const ids = [...document.querySelectorAll('input, select')].map((e) => e.id);
    expect(ids.indexOf('t-prescriber')).toBe(ids.indexOf('t-start') + 1);
    expect(labelOf('prescriber')).toBe('Prescriber (Optional)');
    expect(el('prescriber').placeholder).toBe('e.g. Dr. Smith');
    expect(document.getElementById('t-duration-hint').textContent).toBe('Worked out from the quantity and the frequency; you can change it.');
    set('prescriber', 'Dr. Okafor');
    expect(state.prescriber).toBe('Dr. Okafor');
  });

  it('suggests catalogue names while the name has focus, hides them 200 ms after it loses focus, and a press counts', () => {
    vi.useFakeTimers();
    open({ catalogue: ['PARACETAMOL 500MG TAB', 'AMOXICILLIN CAP', 'paracetamol syrup'] });
    const suggestionTexts = () => [...document.querySelectorAll('.suggestion')].map((b) => b.textContent);
    el('name').focus();
    flushSync();
    expect(suggestionTexts()).toEqual([]);
    set('name', 'PARA');
    expect(suggestionTexts()).toEqual(['PARACETAMOL 500MG TAB', 'paracetamol syrup']);

    el('name').blur();
    flushSync();
    vi.advanceTimersByTime(150);
    flushSync();
    document.querySelectorAll('.suggestion')[1].click();
    flushSync();
    expect(state.builder.name).toBe('paracetamol syrup');
    expect(suggestionTexts()).toEqual([]);

    el('name').blur();
    el('name').focus();
    flushSync();
    expect(suggestionTexts()).toEqual(['paracetamol syrup']);
    el('name').blur();
    vi.advanceTimersByTime(200);
    flushSync();
    expect(suggestionTexts()).toEqual([]);
  });

  // Enter in the drug name never submits the form around it: with one suggestion left it
  // takes that name, with several it keeps what was typed; either way it goes on to the form
  // type.
  it('Enter in the name picks the one suggestion or moves on, and never submits', () => {
    open({ catalogue: ['PARACETAMOL 500MG TAB', 'AMOXICILLIN CAP', 'paracetamol syrup'] });
    const form = document.createElement('form');
    const submitted = vi.fn((e) => e.preventDefault());
    form.addEventListener('submit', submitted);
    document.body.append(form);
    form.append(...[...document.body.children].filter((c) => c !== form));
    const enter = () => {
      const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
      el('name').dispatchEvent(e);
      flushSync();
      return e.defaultPrevented;
    };
    el('name').focus();
    set('name', 'PARA');
    expect(enter()).toBe(true);
    expect(state.builder.name).toBe('PARA');
    expect(document.activeElement?.getAttribute('aria-pressed')).toBe('true');
    el('name').focus();
    set('name', 'AMOX');
    expect(enter()).toBe(true);
    expect(state.builder.name).toBe('AMOXICILLIN CAP');
    expect(submitted).not.toHaveBeenCalled();
  });
});
