/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The documentation site the help page links to; set ZQ_DOCS_URL when building
// to point the links elsewhere.
const docsURL = process.env.ZQ_DOCS_URL || 'https://docs.zenquor.com';

export default defineConfig({
  plugins: [react()],
  base: '/',
  define: {
    __ZQ_DOCS_URL__: JSON.stringify(docsURL),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Fonts stay files of their own instead of being inlined into the style sheet.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
