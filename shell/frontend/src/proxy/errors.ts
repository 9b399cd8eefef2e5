// How a connection failure is shown: a dialog, a message, or nothing for a cancellation.
import { msgKey } from '../i18n';

const WHITELIST_MARK = 'APP_PROXY_APP_NOT_WHITELISTED:';

// Substring tests in this order: the system-proxy failure comes before codes that merely
// contain similar words.
export const ERROR_MESSAGES: ReadonlyArray<readonly [string, string]> = [
  ['APP_PROXY_SYSTEM_PROXY_FAILED', msgKey('系统代理设置或守护失败，已停止加速，请重试连接')],
  ['APP_PROXY_SYSTEM_PROXY_CLEANUP_FAILED', msgKey('系统代理清理失败，请重试断开')],
  ['APP_PROXY_SYSTEM_PROXY_STOP_FAILED', msgKey('系统代理守护失败且停止引擎失败，请重试断开')],
  ['APP_PROXY_SYSTEM_PROXY_PORT_INVALID', msgKey('引擎返回的系统代理端口无效，请更新引擎后重试')],
  ['APP_PROXY_SYSTEM_PROXY_OWNED', msgKey('系统代理正由简单连接管理，请先断开加速')],
  ['APP_PROXY_ENGINE_UPGRADE_REQUIRED', msgKey('当前引擎不支持独立专线，可先保存应用配置。')],
  ['APP_PROXY_NO_INSTALLED_APPLICATIONS', msgKey('未检测到可加速的应用')],
  ['APP_PROXY_APPLICATION_NOT_INSTALLED', msgKey('所选应用未安装，请重新检测')],
  ['APPLICATION_SCAN_INCOMPLETE', msgKey('应用检测不完整，请重试')],
  ['APPLICATION_SCAN_FAILED', msgKey('检测失败，可重试')],
  ['APP_PROXY_UPSTREAM_INVALID', msgKey('专线参数不完整或不受支持，请刷新专线列表')],
  ['APP_PROXY_RESOURCE_QUERY_FAILED', msgKey('无法确认专线状态，请重试')],
  ['APP_PROXY_ROUTE_TARGET_REQUIRED', msgKey('请为启用的应用选择有效专线')],
  ['APP_PROXY_ROUTE_PATH_CONFLICT', msgKey('同一程序不能分配到多条专线')],
  ['APP_PROXY_ROUTE_LIMIT', msgKey('应用规则超过代理引擎上限')],
  ['APP_PROXY_STOP_OTHER_MODE', msgKey('请先停止当前加速模式')],
  ['APP_PROXY_ROUTES_FAILED', msgKey('路由配置未确认生效，已停止加速')],
  ['APP_PROXY_ROUTES_STOP_FAILED', msgKey('高级分流配置失败且停止代理失败，请重试断开')],
  ['APP_PROXY_ROUTES_INVALID', msgKey('应用路由配置无效，请重试')],
];

// The native host's own words when no application is enabled.
const SETUP_NEEDED = '请先添加并启用至少一个应用';

export const WHITELIST_UNAVAILABLE_KEY = msgKey('暂时无法获取应用白名单，请检查网络后重试');

export type Presentation =
  | { kind: 'whitelist'; apps: string }
  | { kind: 'message'; key: string }
  | { kind: 'tun-conflict' }
  | { kind: 'application-setup' }
  | { kind: 'text'; text: string }
  | { kind: 'none' };

/** The first rule that applies to an error text; `cancelled` is the translated cancellation. */
export function classifyProxyError(text: string, cancelled: string): Presentation {
  const at = text.indexOf(WHITELIST_MARK);
  if (at >= 0) return { kind: 'whitelist', apps: text.slice(at + WHITELIST_MARK.length).trim() };
  if (text.includes('APP_PROXY_WHITELIST_UNAVAILABLE')) return { kind: 'message', key: WHITELIST_UNAVAILABLE_KEY };
  if (text === cancelled) return { kind: 'none' };
  for (const [code, key] of ERROR_MESSAGES) if (text.includes(code)) return { kind: 'message', key };
  if (text.includes('APP_PROXY_TUN_ACTIVE')) return { kind: 'tun-conflict' };
  if (text.includes('APP_PROXY_TUN_CHECK_FAILED')) return { kind: 'message', key: msgKey('无法检测 TUN 模式，请稍后重试连接') };
  if (text.includes(SETUP_NEEDED)) return { kind: 'application-setup' };
  return { kind: 'text', text };
}

export function isWhitelistRefusal(text: string): boolean {
  return text.includes(WHITELIST_MARK);
}
