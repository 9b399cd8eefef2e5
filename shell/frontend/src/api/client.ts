import axios, {
  AxiosError,
  CanceledError,
  type AxiosInstance,
  type AxiosRequestConfig,
  type InternalAxiosRequestConfig,
} from 'axios';
import { SERVICE_ORIGIN, PRODUCT_NAME } from '../config';
import { isDesktop } from '../desktop/bridge';
import { browserAdapter, CANCELLED_TEXT, createDesktopAdapter } from './desktopAdapter';
import { isUnreachable } from './failure';
import { markServiceAnswered, markServiceUnreachable } from '../app/serviceReach';

export interface ServiceEnvelope<T = any> {
  code: number;
  message: string;
  data: T;
}

export interface RequestOptions extends AxiosRequestConfig {
  /** Ties the request to a connection operation for diagnostics. */
  quenlarkOperationId?: string;
}

export const ACCOUNT_SWITCHED_TEXT = '账号已切换，忽略旧请求';

export const PUBLIC_PATHS = new Set([
  '/api/login',
  '/api/phone/send-code',
  '/api/phone/login',
  '/api/users/auth/send-email-register-captcha-trigger',
  '/api/github/login',
  '/api/github/callback',
  '/api/google/login',
  '/api/google/callback',
  '/api/external/user/login-info-by-token',
]);

/** What the client needs from the signed-in session; the user store supplies it at start. */
export interface SessionHooks {
  token(): string;
  userId(): string | number | undefined;
  language(): string;
  /** Clear the user and go to the sign-in route. */
  signOut(): Promise<void>;
}

let session: SessionHooks = {
  token: () => '',
  userId: () => undefined,
  language: () => 'zh',
  signOut: async () => undefined,
};

export function setSessionHooks(hooks: SessionHooks): void {
  session = hooks;
}

function pathOf(config: AxiosRequestConfig): string {
  try {
    return new URL(axios.getUri(config)).pathname;
  } catch {
    return config.url ?? '';
  }
}

export function isPublicPath(path: string): boolean {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  return PUBLIC_PATHS.has(trimmed);
}

/** Query parameters without null, missing or empty-text values; arrays joined by commas. */
export function serializeParams(params: Record<string, unknown>): string {
  const out = new URLSearchParams();
  for (const [key, value] of Object.entries(params ?? {})) {
    if (value === null || value === undefined || value === '') continue;
    out.append(key, Array.isArray(value) ? value.join(',') : String(value));
  }
  return out.toString();
}

function timeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

type TaggedConfig = InternalAxiosRequestConfig & { quenlarkToken?: string; quenlarkPublic?: boolean };

function accountChanged(config: TaggedConfig | undefined): boolean {
  return Boolean(config && !config.quenlarkPublic && config.quenlarkToken !== session.token());
}

export function createClient(options: { desktop: boolean; origin?: string }): AxiosInstance {
  const origin = options.origin ?? SERVICE_ORIGIN;
  const client = axios.create({
    baseURL: origin,
    adapter: options.desktop ? createDesktopAdapter({ origin }) : browserAdapter,
    headers: { 'X-Timezone': timeZone() },
    paramsSerializer: { serialize: serializeParams },
  });

  client.interceptors.request.use((config: TaggedConfig) => {
    const isPublic = isPublicPath(pathOf(config));
    const token = session.token();
    config.quenlarkToken = token;
    config.quenlarkPublic = isPublic;
    config.headers.set('X-Language', session.language());
    if (!isPublic && token) {
      config.headers.set('Authorization', `Bearer ${token}`);
      const id = session.userId();
      // Sent as text: the desktop transport drops headers whose value is not text.
      if (id !== undefined && id !== null && id !== '') config.headers.set('X-User-Id', String(id));
      else config.headers.delete('X-User-Id');
    } else {
      config.headers.delete('Authorization');
      config.headers.delete('X-User-Id');
    }
    config.headers.set('X-App-Id', PRODUCT_NAME);
    config.headers.set('X-Source', PRODUCT_NAME);
    return config;
  });

  client.interceptors.response.use(
    (response) => {
      markServiceAnswered();
      const config = response.config as TaggedConfig;
      if (accountChanged(config)) {
        return Promise.reject(new CanceledError(ACCOUNT_SWITCHED_TEXT, AxiosError.ERR_CANCELED as any, config));
      }
      const code = (response.data as ServiceEnvelope | undefined)?.code;
      if (!config.quenlarkPublic && (code === 4000 || code === 2009)) {
        session.signOut().catch(() => undefined);
      }
      return response;
    },
    async (error: AxiosError) => {
      const config = error.config as TaggedConfig | undefined;
      if (isUnreachable(error)) markServiceUnreachable();
      else if (error.response) markServiceAnswered();
      // axios refuses a request cancelled before it was sent with its own word.
      if (axios.isCancel(error) && error.message === 'canceled') {
        throw new CanceledError(CANCELLED_TEXT, AxiosError.ERR_CANCELED as any, config);
      }
      if (accountChanged(config) && !axios.isCancel(error)) {
        throw new CanceledError(ACCOUNT_SWITCHED_TEXT, AxiosError.ERR_CANCELED as any, config);
      }
      if (config && !config.quenlarkPublic && error.response?.status === 401) {
        await session.signOut().catch(() => undefined);
      }
      throw error;
    },
  );
  return client;
}

let instance: AxiosInstance | null = null;

/** The page's one client, fixed at load by the desktop flag. */
export function client(): AxiosInstance {
  instance ??= createClient({ desktop: isDesktop() });
  return instance;
}

export function resetClientForTest(next: AxiosInstance | null = null): void {
  instance = next;
}

/** One service call: the envelope as the service sent it; callers test `code` themselves. */
export async function request<T = any>(config: RequestOptions): Promise<ServiceEnvelope<T>> {
  const response = await client().request<ServiceEnvelope<T>>(config);
  const data = response.data as unknown;
  if (typeof data === 'string') {
    try {
      return JSON.parse(data) as ServiceEnvelope<T>;
    } catch {
      throw new AxiosError('Invalid service answer', AxiosError.ERR_BAD_RESPONSE, response.config);
    }
  }
  return data as ServiceEnvelope<T>;
}
