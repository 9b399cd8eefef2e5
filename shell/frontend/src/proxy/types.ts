// Records of the per-application proxy as the page reads them from the native host.

export type ProxyStatus = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'error';
export type ProxyMode = 'application' | 'isolation';

export interface ProxyTarget {
  key: string;
  source: string;
  product: string;
  recordId: string;
  label: string;
  country: string;
}

/** The first four keys are those of the engine's upstream record. */
export interface UpstreamProxy {
  addr: string;
  user_name: string;
  password: string;
  protocol: 'http' | 'socks5' | 'noproxy';
  proxy_ip: string;
  country: string | null;
  create_time: unknown;
  id: unknown;
}

export interface ConnectInput {
  target: ProxyTarget;
  proxy: UpstreamProxy;
}

export interface ProxyApplication {
  id: string;
  name: string;
  executable: string;
  icon?: string;
  iconDataUrl?: string;
  enabled: boolean;
  executablePath?: string;
  path?: string;
  relatedExecutablePaths?: string[];
  [key: string]: unknown;
}

export interface ProxyRoute {
  id: string;
  enabled: boolean;
  target: ProxyTarget;
  input?: ConnectInput;
}

export interface AppProxyState {
  userId: string | null;
  mode: ProxyMode | string;
  status: ProxyStatus;
  applications: ProxyApplication[];
  target: ProxyTarget | null;
  relayPort: number | null;
  error: string | null;
  supported: boolean;
  restoreOnLogin: boolean;
  verification: string;
  revision: number;
  connectedAt?: number;
  acceleratorMode?: string;
  routes?: ProxyRoute[];
  warning?: { code: string; applications: string[] };
}

export function initialProxyState(): AppProxyState {
  return {
    userId: null,
    mode: 'application',
    status: 'idle',
    applications: [],
    target: null,
    relayPort: null,
    error: null,
    supported: false,
    restoreOnLogin: false,
    verification: 'command',
    revision: 0,
  };
}

export interface DiagnosticStep {
  operationId: string;
  source: 'renderer' | 'native';
  stage: string;
  outcome: 'started' | 'succeeded' | 'failed';
  elapsedMs: number;
  time: number;
  code?: string;
}

/** One element of the service's list of bought static IPs; only the fields the page reads. */
export interface StaticIpRecord {
  id: string | number;
  proxy_address?: string;
  proxy_port?: string | number;
  protocol?: string;
  proxy_user?: string;
  proxy_password?: string;
  order_status?: string;
  expire_time?: string;
  country?: string;
  city?: string;
  create_time?: unknown;
  [key: string]: unknown;
}
