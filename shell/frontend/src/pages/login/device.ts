export const DEVICE_KEY = 'quenlark:device-id';
const DEVICE_RE = /^[\w.-]{8,64}$/;

/** The phone methods cannot run without a device id that survives restarts. */
export class DeviceIdError extends Error {
  constructor() {
    super('Phone login device ID could not be persisted');
    this.name = 'DeviceIdError';
  }
}

/** The stored device id, or a new one stored and read back. */
export function deviceId(storage: Storage = localStorage): string {
  try {
    const held = storage.getItem(DEVICE_KEY);
    if (held && DEVICE_RE.test(held)) return held;
    const fresh = crypto.randomUUID();
    storage.setItem(DEVICE_KEY, fresh);
    if (storage.getItem(DEVICE_KEY) === fresh) return fresh;
  } catch {
    // Storage refused: reported below as one device error.
  }
  throw new DeviceIdError();
}
