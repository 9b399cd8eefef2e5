// The AI services the product supports, in stored order, with the colours of their marks.
export interface AiService {
  id: string;
  name: string;
  color: string;
}

export const AI_SERVICES: readonly AiService[] = [
  { id: 'gemini', name: 'Gemini', color: '#4f7df3' },
  { id: 'cursor', name: 'Cursor', color: '#111827' },
  { id: 'antigravity', name: 'Antigravity', color: '#7c3aed' },
  { id: 'grok', name: 'Grok', color: '#1f2937' },
  { id: 'grok-bot', name: 'Grok Bot', color: '#374151' },
  { id: 'chatgpt', name: 'ChatGPT', color: '#10a37f' },
  { id: 'manus', name: 'Manus', color: '#0f766e' },
  { id: 'midjourney', name: 'Midjourney', color: '#1e3a8a' },
  { id: 'claude', name: 'Claude', color: '#d97757' },
  { id: 'anthropic', name: 'Anthropic', color: '#b45309' },
  { id: 'muse', name: 'Muse', color: '#db2777' },
  { id: 'perplexity', name: 'Perplexity', color: '#0e7490' },
];

const FIRST = ['chatgpt', 'claude', 'cursor'];

/** The display order: the three best known first, the others in stored order. */
export function displayedServices(): AiService[] {
  const first = FIRST.map((id) => AI_SERVICES.find((s) => s.id === id)!);
  return [...first, ...AI_SERVICES.filter((s) => !FIRST.includes(s.id))];
}
