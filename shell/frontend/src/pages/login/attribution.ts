// Where a visitor came from, sent with the sign-ups the service counts.

const PROMOTION_KEY = 'quenlark:promotion-code';
const CHANNEL_KEY = 'quenlark:channel-source';
export const UNKNOWN_REFERRER = 'unknown_referrer';

function params(href: string): URLSearchParams {
  const url = new URL(href);
  const out = new URLSearchParams(url.search);
  const at = url.hash.indexOf('?');
  if (at >= 0) for (const [k, v] of new URLSearchParams(url.hash.slice(at + 1))) if (!out.has(k)) out.set(k, v);
  return out;
}

function safely<T>(fn: () => T, fallback: T): T {
  try {
    return fn();
  } catch {
    return fallback;
  }
}

/** Takes the referral code and the visit's origin from the start address and referring page. */
export function captureAttribution(href = window.location.href, referrer = document.referrer): void {
  const query = params(href);
  const code = query.get('code')?.trim();
  if (code) safely(() => sessionStorage.setItem(PROMOTION_KEY, code), undefined);
  const channel = query.get('channel_source')?.trim();
  let source = channel || '';
  if (!source && referrer) {
    const from = safely(() => new URL(referrer).origin, '');
    if (from && from !== 'null' && from !== new URL(href).origin) source = from;
  }
  if (source) safely(() => localStorage.setItem(CHANNEL_KEY, source), undefined);
}

export function attribution(): { promotion_code: string; channel_source: string } {
  return {
    promotion_code: safely(() => sessionStorage.getItem(PROMOTION_KEY) ?? '', ''),
    channel_source: safely(() => localStorage.getItem(CHANNEL_KEY), null) || UNKNOWN_REFERRER,
  };
}

/** After a sign-up both are spent; an e-mail sign-in spends only the referral code. */
export function forgetAttribution(which: 'all' | 'promotion'): void {
  safely(() => sessionStorage.removeItem(PROMOTION_KEY), undefined);
  if (which === 'all') safely(() => localStorage.removeItem(CHANNEL_KEY), undefined);
}
