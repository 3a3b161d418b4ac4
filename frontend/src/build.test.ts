// @vitest-environment node
// Builds the page as the program embeds it and checks the files it serves.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';

const root = resolve(__dirname, '..');
const out = mkdtempSync(join(tmpdir(), 'zq-page-'));
let html = '';
let assets: string[] = [];

beforeAll(async () => {
  await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  html = readFileSync(join(out, 'index.html'), 'utf8');
  assets = readdirSync(join(out, 'assets'));
}, 60_000);

afterAll(() => rmSync(out, { recursive: true, force: true }));

describe('the built page', () => {
  it('has the language, character set, viewport, title and root element', () => {
    expect(html).toMatch(/<html lang="en-GB">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width[^"]*"/);
    expect(html).toMatch(/<title>ZQ Connect<\/title>/);
    expect(html).toMatch(/<div id="root"><\/div>/);
    // Browser mode puts its bridge script right after this exact tag.
    expect(html).toContain('<head>');
  });

  it('loads one module script and one style sheet from /assets/', () => {
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)].map((m) => m[0]);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toMatch(/type="module"/);
    expect(scripts[0]).toMatch(/src="\/assets\/[^"]+\.js"/);
    expect(sheets).toHaveLength(1);
    expect(sheets[0]).toMatch(/href="\/assets\/[^"]+\.css"/);
    expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1);
  });

  it('carries exactly the three font files, with content hashes', () => {
    const fonts = assets.filter((f) => f.endsWith('.woff2')).sort();
    expect(fonts).toHaveLength(3);
    expect(fonts[0]).toMatch(/^inter-latin-ext-wght-normal-[\w-]+\.woff2$/);
    expect(fonts[1]).toMatch(/^inter-latin-wght-normal-[\w-]+\.woff2$/);
    expect(fonts[2]).toMatch(/^jetbrains-mono-latin-wght-normal-[\w-]+\.woff2$/);
    const sheet = readFileSync(join(out, 'assets', assets.find((f) => f.endsWith('.css'))!), 'utf8');
    for (const font of fonts) expect(sheet).toContain('/assets/' + font);
    expect(sheet).toMatch(/font-family:\s*["']?Inter["']?/);
    expect(sheet).toMatch(/font-family:\s*["']?JetBrains Mono["']?/);
  });
});
