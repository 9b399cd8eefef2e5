// Line tests of bought IPs: what an answer means, a queue that runs a few at once, and the hint
// a card's test icon shows.
import type { ServiceEnvelope } from '../../api/client';
import { msgKey } from '../../i18n';
import type { IpRecord } from './ipRecords';

export const MAX_PARALLEL_TESTS = 5;

export type LineHealth = 'testing' | 'normal' | 'faulty';

export type TestOutcome =
  | { kind: 'normal'; country: string; ip: string }
  | { kind: 'maintenance' }
  | { kind: 'faulty'; message: string };

/** A line under maintenance fails its test without being at fault. */
export function testOutcome(answer: ServiceEnvelope | undefined, underMaintenance: boolean): TestOutcome {
  if (answer?.code === 0) {
    return { kind: 'normal', country: String(answer.data?.country ?? ''), ip: String(answer.data?.ip ?? '') };
  }
  if (underMaintenance) return { kind: 'maintenance' };
  return { kind: 'faulty', message: String(answer?.message ?? '') };
}

/**
 * Wraps `run` so that at most `limit` calls are under way at once, whoever starts them; the
 * others wait their turn in the order they came.
 */
export function limitParallel<T>(run: (item: T) => Promise<void>, limit = MAX_PARALLEL_TESTS): (item: T) => Promise<void> {
  let running = 0;
  const waiting: Array<() => void> = [];
  return async (item) => {
    if (running < limit) running += 1;
    else await new Promise<void>((resolve) => waiting.push(resolve));
    try {
      await run(item);
    } finally {
      // A waiting call takes over the slot; only when none waits is it given back.
      const next = waiting.shift();
      if (next) next();
      else running -= 1;
    }
  };
}

/** Faulty lines first, each group in its former order. */
export function faultyFirst<R extends IpRecord>(records: R[], health: Record<string, LineHealth>): R[] {
  const faulty = (r: R) => health[String(r.id)] === 'faulty';
  return [...records.filter(faulty), ...records.filter((r) => !faulty(r))];
}

const STATUS_HINTS: Record<string, string> = {
  pending: msgKey('部署中...'),
  changing: msgKey('更换中...'),
  refunding: msgKey('退款中...'),
};
const HEALTH_HINTS: Record<LineHealth, string> = {
  testing: msgKey('检测中...'),
  normal: msgKey('正常'),
  faulty: msgKey('故障'),
};

/** The message key of a card's test icon. */
export function testHint(record: IpRecord, health: LineHealth | undefined): string {
  if (record.order_status !== 'completed') return STATUS_HINTS[String(record.order_status)] ?? STATUS_HINTS.pending;
  return health ? HEALTH_HINTS[health] : msgKey('点击检测');
}
