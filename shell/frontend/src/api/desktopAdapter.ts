import axios, {
  AxiosError,
  AxiosHeaders,
  CanceledError,
  getAdapter,
  type AxiosAdapter,
  type AxiosResponse,
  type InternalAxiosRequestConfig,
} from 'axios';
import { errorText, send } from '../desktop/bridge';

export const CANCELLED_TEXT = '请求已取消';
export const DEFAULT_TIMEOUT_MS = 30000;
export const MAX_TIMEOUT_MS = 60000;

export interface DesktopHttpRequest {
  requestId: string;
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
  timeout: number;
}

export interface DesktopHttpResponse {
  status: number;
  headers?: Record<string, unknown>;
  body?: string;
}

/** Records of requests for desktop diagnostics; absent unless diagnostics are on. */
export interface RequestRecorder {
  start(request: DesktopHttpRequest, config: InternalAxiosRequestConfig): void;
  finish(requestId: string, outcome: { response?: DesktopHttpResponse; error?: unknown }): void;
}

let recorder: RequestRecorder | null = null;
export function setRequestRecorder(next: RequestRecorder | null): void {
  recorder = next;
}

/** The request's own time-out, 30 s without one, never above 60 s. */
export function desktopTimeout(timeout: number | undefined): number {
  if (!timeout || !Number.isFinite(timeout) || timeout <= 0) return DEFAULT_TIMEOUT_MS;
  return Math.min(Math.floor(timeout), MAX_TIMEOUT_MS);
}

function textHeaders(headers: unknown): Record<string, string> {
  const plain =
    headers instanceof AxiosHeaders ? headers.toJSON() : ((headers ?? {}) as Record<string, unknown>);
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(plain)) {
    if (typeof value === 'string') out[name] = value;
  }
  return out;
}

function newRequestId(): string {
  return crypto.randomUUID();
}

function cancelled(config: InternalAxiosRequestConfig): CanceledError<unknown> {
  return new CanceledError(CANCELLED_TEXT, AxiosError.ERR_CANCELED as any, config);
}

function isAborted(config: InternalAxiosRequestConfig): boolean {
  const signal = config.signal as AbortSignal | undefined;
  return Boolean(signal?.aborted) || Boolean((config.cancelToken as any)?.reason);
}

/** Calls `onCancel` once when the request's signal or cancel token fires; answers an unhook. */
function watchCancel(config: InternalAxiosRequestConfig, onCancel: () => void): () => void {
  const signal = config.signal as AbortSignal | undefined;
  const token = config.cancelToken as any;
  let done = false;
  const fire = () => {
    if (done) return;
    done = true;
    onCancel();
  };
  signal?.addEventListener?.('abort', fire);
  token?.subscribe?.(fire);
  return () => {
    done = true;
    signal?.removeEventListener?.('abort', fire);
    token?.unsubscribe?.(fire);
  };
}

/**
 * The service transport inside the shell: every request becomes one "app:httpRequest" to the
 * native host, which is the only party that talks to the network.
 */
export function createDesktopAdapter(options: { origin: string }): AxiosAdapter {
  const serviceOrigin = new URL(options.origin).origin;
  return (config) =>
    new Promise<AxiosResponse>((resolve, reject) => {
      let url: URL;
      try {
        // axios' own URL building: base URL, params and their serializer.
        url = new URL(axios.getUri(config));
      } catch {
        reject(new AxiosError('DESKTOP_API_ORIGIN_REJECTED', undefined, config));
        return;
      }
      if (url.origin !== serviceOrigin || !url.pathname.startsWith('/api/')) {
        reject(new AxiosError('DESKTOP_API_ORIGIN_REJECTED', undefined, config));
        return;
      }
      if (isAborted(config)) {
        reject(cancelled(config));
        return;
      }
      const body = config.data;
      if (body !== undefined && body !== null && typeof body !== 'string') {
        reject(new AxiosError('DESKTOP_HTTP_BODY_UNSUPPORTED', undefined, config));
        return;
      }
      const request: DesktopHttpRequest = {
        requestId: newRequestId(),
        url: url.toString(),
        method: (config.method || 'get').toUpperCase(),
        headers: textHeaders(config.headers),
        timeout: desktopTimeout(config.timeout),
      };
      if (typeof body === 'string') request.body = body;

      let settled = false;
      const finish = (outcome: { response?: DesktopHttpResponse; error?: unknown }) => {
        if (recorder) {
          try {
            recorder.finish(request.requestId, outcome);
          } catch {
            // Recording must never disturb the request.
          }
        }
      };
      const unhook = watchCancel(config, () => {
        if (settled) return;
        settled = true;
        send('app:cancelHttpRequest', request.requestId).catch(() => undefined);
        const err = cancelled(config);
        finish({ error: err });
        reject(err);
      });
      if (recorder) {
        try {
          recorder.start(request, config);
        } catch {
          // Recording must never disturb the request.
        }
      }

      send<DesktopHttpResponse>('app:httpRequest', request).then(
        (answer) => {
          unhook();
          if (settled) return;
          settled = true;
          finish({ response: answer });
          const status = Number(answer?.status) || 0;
          const response: AxiosResponse = {
            data: typeof answer?.body === 'string' ? answer.body : '',
            status,
            statusText: '',
            headers: new AxiosHeaders(textHeaders(answer?.headers)),
            config,
            request: { requestId: request.requestId },
          };
          const validate = config.validateStatus;
          if (!validate || validate(status)) {
            resolve(response);
            return;
          }
          reject(
            new AxiosError(
              `Request failed with status code ${status}`,
              status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST,
              config,
              response.request,
              response,
            ),
          );
        },
        (err) => {
          unhook();
          if (settled) return;
          settled = true;
          finish({ error: err });
          const text = errorText(err);
          reject(new AxiosError(text, text.split(':', 1)[0], config, { requestId: request.requestId }));
        },
      );
    });
}

/** The browser transport, used off the desktop. */
export const browserAdapter: AxiosAdapter = getAdapter(['xhr', 'fetch']);
