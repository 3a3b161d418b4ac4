import { useEffect } from 'react';
import { isBrowserMode } from '../bridge';

/**
 * In a browser, closing or reloading the page would drop running terminals
 * out of view, so the browser asks first while any of them is live. The
 * desktop window closes with the program and needs no question.
 */
export function useLeaveGuard(liveTerminals: boolean): void {
  useEffect(() => {
    if (!liveTerminals || !isBrowserMode()) return;
    const ask = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, [liveTerminals]);
}
