// Secrets never enter a diagnostics record: passwords, tokens, verification codes, credentials
// and cookies are replaced by "***" before a record is stored, sent to the viewer or copied.
export const REDACTED = '***';

// Compared on the key lower-cased without "-", "_" and spaces.
const SECRET_PARTS = ['password', 'passwd', 'token', 'secret', 'authorization', 'cookie', 'verifycode', 'verificationcode', 'captcha', 'smscode', 'apikey', 'credential', 'privatekey', 'signature'];
const SECRET_KEYS = new Set(['pwd', 'pass', 'otp', 'code2fa', 'sessionid', 'session']);

export function isSecretKey(key: string): boolean {
  const k = key.toLowerCase().replace(/[-_\s]/g, '');
  return SECRET_KEYS.has(k) || SECRET_PARTS.some((part) => k.includes(part));
}

/** A deep copy with the values of secret keys replaced, at any depth. */
export function redactValue(value: unknown, seen = new WeakSet<object>()): unknown {
  if (!value || typeof value !== 'object') return value;
  if (seen.has(value)) return '[Circular]';
  seen.add(value);
  if (Array.isArray(value)) return value.map((v) => redactValue(v, seen));
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value)) out[key] = isSecretKey(key) ? REDACTED : redactValue(v, seen);
  return out;
}

export function redactPairs(pairs: Array<[string, string]>): Array<[string, string]> {
  return pairs.map(([name, value]) => [name, isSecretKey(name) ? REDACTED : value]);
}

const FORM = /^[^=&\s]+=[^&\s]*(?:&[^=&\s]+=[^&\s]*)*$/;

/** A text body: form fields by name, and bearer credentials anywhere in free text. */
export function redactText(text: string): string {
  if (FORM.test(text)) {
    const params = new URLSearchParams(text);
    if ([...params.keys()].some(isSecretKey)) {
      const out = new URLSearchParams();
      for (const [name, value] of params) out.append(name, isSecretKey(name) ? REDACTED : value);
      return out.toString();
    }
    return text;
  }
  return text.replace(/\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+/gi, `$1 ${REDACTED}`);
}
