// The flags of the countries, by lower-case two-letter code. Each flag is a file of its own that
// the browser fetches when one is shown; this table travels in a chunk that the first flag loads.
const files = import.meta.glob<string>('/node_modules/flag-icons/flags/4x3/[a-z][a-z].svg', {
  eager: true,
  query: '?url',
  import: 'default',
});

export const FLAG_URLS: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(files).map(([path, url]) => [path.slice(-6, -4), url]),
);
