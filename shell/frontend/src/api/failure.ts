// How a failed call is worded for the user: the road to the service or the shell failing is not a
// message meant for them, so a page shows its own fallback text and keeps the code for the console.
import axios from 'axios';
import { errorCode, errorText } from '../desktop/bridge';

const STATUS_TEXT = /^Request failed with status code \d+/;

/** No answer from the service reached the page (network, shell, native host, or a 5xx gateway). */
export function isUnreachable(err: unknown): boolean {
  if (axios.isCancel(err) || !axios.isAxiosError(err)) return false;
  return !err.response || err.response.status >= 500;
}

/** A transport or native failure: an HTTP client error, a status text or a bare error code. */
export function isTransportFailure(err: unknown): boolean {
  if (axios.isCancel(err)) return false;
  if (axios.isAxiosError(err)) return true;
  const text = errorText(err);
  return errorCode(text) !== '' || STATUS_TEXT.test(text);
}

/**
 * The text to show for a failure: the caller's fallback (a message key) for a transport or native
 * failure, whose text is logged under `tag`; otherwise the failure's own text, or the fallback.
 */
export function shownFailure(err: unknown, fallback: string, tag: string): string {
  if (isTransportFailure(err)) {
    console.warn(tag, errorText(err));
    return fallback;
  }
  return errorText(err) || fallback;
}
