import { msgKey } from '../i18n';

export type HelpLink = 'support' | 'ip-check';

export const HELP_ITEMS: ReadonlyArray<{ question: string; answer: string; link?: { kind: HelpLink; label: string } }> = [
  { question: msgKey('什么是独享专线？'), answer: msgKey('独享专线是只分配给你一人使用的固定 IP，适合需要稳定地区和身份的 AI 服务。') },
  { question: msgKey('如何开始使用？'), answer: msgKey('购买专线后，在首页选择一条专线并点击连接即可。') },
  { question: msgKey('哪些应用会走专线？'), answer: msgKey('只有应用列表中的程序会通过专线访问网络，其他程序不受影响。') },
  {
    question: msgKey('连接后如何确认 IP 已生效？'),
    answer: msgKey('打开 IP 检测网站，显示的地址应与专线 IP 一致。'),
    link: { kind: 'ip-check', label: msgKey('打开 IP 检测网站') },
  },
  { question: msgKey('连接失败怎么办？'), answer: msgKey('请先断开其他 VPN 或代理软件，然后重新连接；仍失败时可在关于页面查看日志。') },
  { question: msgKey('专线到期后会怎样？'), answer: msgKey('到期后专线停止服务，可在我的独享专线中续费或开启自动续费。') },
  {
    question: msgKey('如何联系客服？'),
    answer: msgKey('可通过官网的在线客服或客服邮箱联系我们。'),
    link: { kind: 'support', label: msgKey('官网::客服菜单入口') },
  },
];
