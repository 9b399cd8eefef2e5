// Whether the service answered the last request. A transport failure at start is not a sign-out:
// the page keeps the token and the account and shows a retry until the service answers again.
import { reactive } from 'vue';

export const serviceReach = reactive({
  unreachable: false,
  /** Set when the service ended the session (an expired token); the sign-in page says so. */
  sessionExpired: false,
});

export function markServiceAnswered(): void {
  serviceReach.unreachable = false;
}

export function markServiceUnreachable(): void {
  serviceReach.unreachable = true;
}
