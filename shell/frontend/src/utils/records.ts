/** Whether a value from outside (the service, the native host) is an object with fields to read. */
export const isRecord = (value: unknown): value is Record<string, any> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
