import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const css = readFileSync(resolve(__dirname, 'styles.css'), 'utf8');

const LIGHT = {
  '--zq-brand': '#d87858', '--zq-text': '#26201c', '--zq-muted': '#6b625c', '--zq-line': '#ebe5e0',
  '--zq-bg': '#ffffff', '--zq-card': '#fff', '--zq-side': '#f6f2ef',
  '--zq-good': '#15803d', '--zq-warn': '#975a06', '--zq-bad': '#b91c1c',
};
const DARK = {
  '--zq-brand': '#d87858', '--zq-text': '#e5e7eb', '--zq-muted': '#9aa1ad', '--zq-line': '#262a33',
  '--zq-bg': '#0f1115', '--zq-card': '#15181e', '--zq-side': '#15181e',
  '--zq-good': '#4ade80', '--zq-warn': '#facc15', '--zq-bad': '#f87171',
};

function colours(): Record<string, string> {
  const style = getComputedStyle(document.documentElement);
  return Object.fromEntries(Object.keys(LIGHT).map((k) => [k, style.getPropertyValue(k).trim()]));
}

let sheet: HTMLStyleElement;
beforeEach(() => {
  sheet = document.createElement('style');
  sheet.textContent = css;
  document.head.append(sheet);
});
afterEach(() => {
  sheet.remove();
  document.documentElement.removeAttribute('data-theme');
});

describe('colour themes', () => {
  it('is light without a preference', () => {
    expect(colours()).toEqual(LIGHT);
  });

  it.each([
    ['dark', DARK],
    ['light', LIGHT],
  ])('data-theme="%s" chooses that theme', (theme, expected) => {
    document.documentElement.setAttribute('data-theme', theme);
    expect(colours()).toEqual(expected);
  });

  it('switches back and forth on the root attribute', () => {
    document.documentElement.setAttribute('data-theme', 'dark');
    expect(colours()['--zq-bg']).toBe('#0f1115');
    document.documentElement.setAttribute('data-theme', 'light');
    expect(colours()['--zq-bg']).toBe('#ffffff');
  });

  it('follows a dark system preference unless data-theme says light', () => {
    const media = Array.from(sheet.sheet!.cssRules).filter(
      (r): r is CSSMediaRule => r instanceof CSSMediaRule && r.conditionText.includes('prefers-color-scheme: dark'),
    );
    expect(media).toHaveLength(1);
    const rules = Array.from(media[0].cssRules) as CSSStyleRule[];
    expect(rules.map((r) => r.selectorText)).toEqual([":root:not([data-theme='light'])"]);
    const declared = Object.fromEntries(Object.keys(DARK).map((k) => [k, rules[0].style.getPropertyValue(k).trim()]));
    expect(declared).toEqual(DARK);
  });

  it('names the page\'s own classes with "zq-"', () => {
    const classes = new Set(css.match(/\.[a-z][\w-]*/gi) ?? []);
    expect([...classes].filter((c) => !c.startsWith('.zq-'))).toEqual([]);
  });
});
