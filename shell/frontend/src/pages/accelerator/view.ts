// What the dashboard's button and status line show, derived from the list and the proxy state.
import { msgKey } from '../../i18n';
import { cityName, countryName } from '../../utils/regionNames';

export interface DashboardInputs {
  status: string;
  connectionPending: boolean;
  accountInitializing: boolean;
  localDisconnect: boolean;
  listLoaded: boolean;
  listFailed: boolean;
  firstLoadRunning: boolean;
  hasSelection: boolean;
}

export interface DashboardView {
  disconnecting: boolean;
  connecting: boolean;
  connected: boolean;
  engaged: boolean;
  noIp: boolean;
  initializing: boolean;
  disabled: boolean;
  /** The button's accessible name. */
  label: string;
  /** The button's visible text. */
  text: string;
  /** Message key of the status line, or "" for none. */
  status: string;
}

export function dashboardView(i: DashboardInputs): DashboardView {
  const disconnecting = i.localDisconnect || i.status === 'disconnecting';
  const connecting = !disconnecting && (i.status === 'connecting' || i.connectionPending);
  const connected = !disconnecting && i.status === 'connected';
  const engaged = connecting || connected;
  const noIp = i.listLoaded && !i.listFailed && !i.hasSelection && !engaged && !disconnecting;
  const initializing = !engaged && !disconnecting && (i.firstLoadRunning || (i.accountInitializing && !noIp));
  const disabled = disconnecting || (!engaged && (initializing || i.listFailed));

  let text: string;
  if (noIp) text = msgKey('立即购买独享专线');
  else if (initializing) text = msgKey('初始化中');
  else if (disconnecting) text = msgKey('断开中');
  else if (connecting) text = msgKey('正在连接');
  else if (connected) text = msgKey('正在加速');
  else text = msgKey('启动加速');
  const label = noIp ? text : connecting ? msgKey('点击断开') : connected ? msgKey('停止加速') : text;

  let status = '';
  if (!connecting) {
    if (disconnecting) status = msgKey('请稍候');
    else if (connected) status = msgKey('已安全加速');
    else if (i.status === 'error' && !noIp && !i.listFailed) status = msgKey('连接失败');
  }
  return { disconnecting, connecting, connected, engaged, noIp, initializing, disabled, label, text, status };
}

/** Elapsed time as hh:mm:ss; hours are not wrapped. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor(total / 60) % 60)}:${pad(total % 60)}`;
}

/**
 * "{country} · {city}" with the shop's names (one naming for every page); a smart choice or a
 * missing city shows the smart-choice label.
 */
export function placeName(country: string, city: string, language: string, smartLabel: string): string {
  const code = (country || '').trim();
  const place = !city.trim() || city === '__random__' ? smartLabel : cityName(code, city, language);
  const name = code ? countryName(code, language) : '';
  return `${name && name !== code.toLowerCase() ? name : code.toUpperCase()} · ${place}`;
}
