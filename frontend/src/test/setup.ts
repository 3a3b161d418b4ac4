import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  // Tests of the built files run without a document.
  if (typeof window === 'undefined') return;
  cleanup();
  delete window.go;
  delete window.runtime;
});
