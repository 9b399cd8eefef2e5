// Rules of the sign-in forms, free of any view so they can be checked alone.
import { msgKey } from '../../i18n';

export const PHONE_RE = /^1[3-9]\d{9}$/;
const PHONE_CODE_RE = /^\d{4,8}$/;
const REGISTER_EMAIL_RE = /^\w+@\w+\.\w+$/;
const REGISTER_PASSWORD_RE = /^(?=.*\d)(?=.*[a-z])(?=.*[A-Z]).{6,16}$/;
const RESET_CODE_RE = /^\d{6}$/;

export const PASSWORD_RULE = msgKey('密码必须包含数字和大小写字母，长度为 6-16 位');
export const BAD_EMAIL = msgKey('邮件格式不合法');
export const NEED_EMAIL = msgKey('请输入邮箱');
export const NEED_PASSWORD = msgKey('请输入密码');

/** Each check answers a message key, or null when the value passes. */
export function phoneError(phone: string): string | null {
  return PHONE_RE.test(phone.trim()) ? null : msgKey('请输入有效的中国大陆手机号');
}

export function phoneCodeError(code: string): string | null {
  return PHONE_CODE_RE.test(code.trim()) ? null : msgKey('请输入4至8位数字验证码');
}

export function requiredError(value: string, key: string): string | null {
  return value.trim() ? null : key;
}

export function registerEmailError(email: string): string | null {
  if (!email.trim()) return NEED_EMAIL;
  return REGISTER_EMAIL_RE.test(email.trim()) ? null : BAD_EMAIL;
}

export function registerPasswordError(password: string): string | null {
  if (!password) return NEED_PASSWORD;
  return REGISTER_PASSWORD_RE.test(password) ? null : PASSWORD_RULE;
}

export function isResetEmail(email: string): boolean {
  if (/\s/.test(email)) return false;
  const parts = email.split('@');
  if (parts.length !== 2 || !parts[0]) return false;
  const domain = parts[1];
  return domain.includes('.') && !domain.startsWith('.') && !domain.endsWith('.') && !domain.includes('..');
}

export function resetEmailError(email: string): string | null {
  if (!email.trim()) return NEED_EMAIL;
  return isResetEmail(email.trim()) ? null : BAD_EMAIL;
}

export function resetCodeError(code: string, sent: boolean): string | null {
  return sent && RESET_CODE_RE.test(code.trim()) ? null : msgKey('请输入6位验证码');
}

/** The live checklist under the new password. */
export function newPasswordChecks(password: string) {
  return {
    length: password.length >= 6 && password.length <= 16,
    digit: /\d/.test(password),
    cases: /[a-z]/.test(password) && /[A-Z]/.test(password),
  };
}

export function newPasswordError(password: string): string | null {
  const c = newPasswordChecks(password);
  return c.length && c.digit && c.cases ? null : PASSWORD_RULE;
}

export function confirmError(password: string, confirm: string): string | null {
  return confirm && confirm === password ? null : msgKey('两次输入的密码不一致');
}

/** Seconds until a new phone code may be asked: the service's word when sane, else 60. */
export function resendSeconds(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= 86400 ? value : 60;
}

/** The label of the code button as a message key and its values. */
export function codeButtonLabel(state: {
  seconds: number;
  sending: boolean;
  lastSent: string;
  phone: string;
}): { key: string; named?: Record<string, unknown> } {
  if (state.seconds > 0) return { key: msgKey('{seconds} 秒后重新发送'), named: { seconds: state.seconds } };
  if (state.sending) return { key: msgKey('发送中') };
  if (state.lastSent && state.lastSent === state.phone.trim()) return { key: msgKey('重新发送') };
  return { key: msgKey('获取验证码') };
}

/** The remembered sign-in as the native host keeps it. */
export interface LoginCredentials {
  method: 'email' | 'phone';
  email: string;
  phone: string;
  password: string;
  lastEmail?: string;
}

/** The fields a remembered record fills in, or null for an answer that is no record. */
export function prefillFrom(record: unknown): { email: string; password: string; phone: string; phoneMode: boolean } | null {
  if (!record || typeof record !== 'object') return null;
  const r = record as Partial<Record<keyof LoginCredentials, unknown>>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  if (r.method === 'phone') return { email: text(r.lastEmail), password: '', phone: text(r.phone), phoneMode: true };
  return { email: text(r.email), password: text(r.password), phone: text(r.phone), phoneMode: false };
}

/** Parses the query text of a Google or GitHub callback; null when it is not one to use. */
export function parseOAuthCallback(query: unknown): { code: string; source: 'google' | 'github' } | null {
  if (typeof query !== 'string') return null;
  const params = new URLSearchParams(query.startsWith('?') ? query.slice(1) : query);
  return oauthCallback(params.get('code'), params.get('source') ?? 'google');
}

export function oauthCallback(code: unknown, source: unknown): { code: string; source: 'google' | 'github' } | null {
  if (typeof code !== 'string' || !code) return null;
  if (source !== 'google' && source !== 'github') return null;
  return { code, source };
}
