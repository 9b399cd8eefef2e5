// Console arguments in a form that survives the broadcast channel, with budgets shared by one
// record so that a huge or cyclic value cannot stall the page.
import { isSecretKey, REDACTED, redactText } from './redact';

export const MAX_ARGS = 100;
export const MAX_CHARS = 32768;
export const MAX_VISITS = 1000;
export const MAX_DEPTH = 6;
const MAX_ENTRIES = 100;
const TRUNCATED = '… [truncated]';

interface Budget {
  chars: number;
  visits: number;
  seen: WeakSet<object>;
}

function text(value: string, budget: Budget): string {
  if (value.length <= budget.chars) {
    budget.chars -= value.length;
    return value;
  }
  const cut = value.slice(0, budget.chars);
  budget.chars = 0;
  return cut + TRUNCATED;
}

function isAccessor(target: object, key: PropertyKey): boolean {
  const d = Object.getOwnPropertyDescriptor(target, key);
  return !!d && (d.get !== undefined || d.set !== undefined);
}

function inspect(value: unknown, depth: number, budget: Budget): unknown {
  if (budget.visits <= 0) return '[truncated]';
  budget.visits -= 1;
  switch (typeof value) {
    case 'string':
      return text(redactText(value), budget);
    case 'number':
      return Number.isFinite(value) ? value : String(value);
    case 'boolean':
      return value;
    case 'bigint':
      return `${value}n`;
    case 'symbol':
    case 'function':
    case 'undefined':
      return text(String(value), budget);
  }
  if (value === null) return null;
  const object = value as object;
  try {
    if (budget.seen.has(object)) return '[Circular]';
    if (depth >= MAX_DEPTH) return '[Max depth]';
    budget.seen.add(object);
    if (object instanceof Date) return Number.isNaN(object.getTime()) ? 'Invalid Date' : object.toISOString();
    if (object instanceof Error) {
      const out: Record<string, unknown> = {
        name: text(String(object.name), budget),
        message: text(String(object.message), budget),
        stack: text(String(object.stack ?? ''), budget),
      };
      if ('cause' in object) out.cause = inspect((object as { cause?: unknown }).cause, depth + 1, budget);
      return out;
    }
    if (object instanceof Map || object instanceof Set) {
      const kind = object instanceof Map ? 'Map' : 'Set';
      const entries: unknown[] = [];
      let n = 0;
      for (const entry of object as Iterable<unknown>) {
        if (n++ >= MAX_ENTRIES) {
          entries.push('[truncated]');
          break;
        }
        entries.push(inspect(entry, depth + 1, budget));
      }
      return { [kind]: entries };
    }
    if (Array.isArray(object)) {
      const out: unknown[] = [];
      const shown = Math.min(object.length, MAX_ENTRIES);
      for (let i = 0; i < shown; i++) {
        out.push(!(i in object) || isAccessor(object, String(i)) ? '[Getter or empty]' : inspect(object[i], depth + 1, budget));
      }
      if (object.length > shown) out.push(`[${object.length - shown} more items]`);
      return out;
    }
    const keys = Object.keys(object);
    const out: Record<string, unknown> = {};
    for (const key of keys.slice(0, MAX_ENTRIES)) {
      if (isSecretKey(key)) out[key] = REDACTED;
      else if (isAccessor(object, key)) out[key] = '[Getter]';
      else out[key] = inspect((object as Record<string, unknown>)[key], depth + 1, budget);
    }
    if (keys.length > MAX_ENTRIES) out['[truncated]'] = `${keys.length - MAX_ENTRIES} more properties`;
    return out;
  } catch {
    return '[Uninspectable object]';
  }
}

export function serializeArgs(args: readonly unknown[]): unknown[] {
  const budget: Budget = { chars: MAX_CHARS, visits: MAX_VISITS, seen: new WeakSet() };
  return args.slice(0, MAX_ARGS).map((arg) => inspect(arg, 0, budget));
}

/** A serialised error as `serializeArgs` writes it. */
export function isSerializedError(value: unknown): value is { name: string; message: string; stack: string; cause?: unknown } {
  const v = value as Record<string, unknown> | null;
  return !!v && typeof v === 'object' && typeof v.name === 'string' && typeof v.message === 'string' && typeof v.stack === 'string';
}

/** One line of a console record: texts as they are, errors as "name: message", others as JSON. */
export function renderArgs(args: readonly unknown[]): string {
  return args
    .map((arg) => {
      if (typeof arg === 'string') return arg;
      if (isSerializedError(arg)) return `${arg.name}: ${arg.message}`;
      try {
        return JSON.stringify(arg) ?? String(arg);
      } catch {
        return String(arg);
      }
    })
    .join(' ');
}
