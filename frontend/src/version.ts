// Development builds of the program report "dev" or nothing; the page then
// shows the release it belongs to.
export const RELEASE = '1.0.0';

export function versionText(reported: string | null | undefined): string {
  const v = (reported ?? '').trim();
  return v === '' || v === 'dev' ? RELEASE : v;
}
