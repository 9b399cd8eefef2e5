// What the shop and the bought-IP list share on the desktop: one business and one proxy type.
export const STATIC_AI = {
  proxyType: 'res',
  businessName: 'AI',
  settingRoute: 'static-ai-setting',
  priceRoute: 'static-ai-price',
} as const;

/** The account's coupon discount for residential IPs, from the user record. */
export function resCouponDiscount(userInfo: Record<string, unknown>): number | undefined {
  const value = Number(userInfo.res_coupon_discount);
  return Number.isFinite(value) ? value : undefined;
}

/**
 * Opens the account's real-name verification in its purchase mode; answers whether it could be
 * shown. The verification flow belongs to the website, so the desktop page has none to show.
 */
export function openRealNameVerification(_mode: 'purchase'): boolean {
  return false;
}
