import { errorText, isDesktop, send } from '../desktop/bridge';

export interface DiagnosticsContext {
  role: 'main' | 'viewer';
  channel: string;
}

export const diagnostics: { enabled: boolean; context: DiagnosticsContext | null; failure: string } = {
  enabled: false,
  context: null,
  failure: '',
};

const DEV_PROTOCOLS = new Set(['quenlark-source', 'quenlark-dev']);

function validContext(value: unknown): value is DiagnosticsContext {
  const v = value as DiagnosticsContext | null;
  return (
    !!v &&
    (v.role === 'main' || v.role === 'viewer') &&
    typeof v.channel === 'string' &&
    /^quenlark:diagnostics:\d+$/.test(v.channel)
  );
}

/** Decided once per page: only development flavours of the desktop record diagnostics. */
export async function initDiagnostics(): Promise<void> {
  if (!isDesktop()) return;
  try {
    const protocol = await send<string>('app:getAppProtocol');
    if (!DEV_PROTOCOLS.has(protocol)) return;
    const context = await send('app:getDiagnosticsContext');
    if (!validContext(context)) throw new Error('INVALID_DIAGNOSTICS_CONTEXT');
    diagnostics.context = context;
    diagnostics.enabled = true;
  } catch (err) {
    diagnostics.failure = errorText(err);
    console.error('[diagnostics] initialization failed', errorText(err));
  }
}
