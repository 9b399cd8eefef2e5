// Deployment settings of the page, fixed at build time (VITE_* variables).

const env = import.meta.env;

/** Origin of the product's service; it also serves the public website. */
export const SERVICE_ORIGIN: string = env.VITE_SERVICE_ORIGIN || 'https://www.quenlark.com';
/** The website hosts a support link may point at: production and test. */
export const WEBSITE_HOSTS: string[] = (env.VITE_WEBSITE_HOSTS || 'www.quenlark.com,test.quenlark.com')
  .split(',')
  .map((h: string) => h.trim().toLowerCase())
  .filter(Boolean);
export const SUPPORT_EMAIL: string = env.VITE_SUPPORT_EMAIL || 'support@quenlark.com';
export const IP_CHECK_URL: string = env.VITE_IP_CHECK_URL || 'https://ipinfo.io/';
export const PRODUCT_NAME = 'quenlark';
/** The slider captcha in front of phone codes: the provider's account prefix and loader script. */
export const CAPTCHA_PREFIX: string = env.VITE_CAPTCHA_PREFIX || 'quenlark';
export const CAPTCHA_SCRIPT_URL: string =
  env.VITE_CAPTCHA_SCRIPT_URL || 'https://o.alicdn.com/captcha-frontend/aliyunCaptcha/AliyunCaptcha.js';
