// What a screen reader hears of a control's aria-describedby in markup rendered on the server:
// the text of each element it points at, a chosen option for a select and the value for an
// input, joined as the reader joins them.

const VOID = new Set(['input', 'img', 'br', 'hr', 'meta', 'link']);

function plain(html: string): string {
	return html
		.replace(/<!--[^]*?-->/g, '')
		.replace(/<[^>]*>/g, '')
		.replace(/&lt;/g, '<')
		.replace(/&gt;/g, '>')
		.replace(/&quot;/g, '"')
		.replace(/&#39;/g, "'")
		.replace(/&amp;/g, '&')
		.replace(/\s+/g, ' ')
		.trim();
}

/** The text of the element with this id, or null when there is none. */
export function textOfId(body: string, id: string): string | null {
	const open = new RegExp(`<([a-z][a-z0-9]*)\\b[^>]*\\sid="${id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"[^>]*>`).exec(body);
	if (!open) return null;
	const tag = open[1];
	if (VOID.has(tag)) return /\svalue="([^"]*)"/.exec(open[0])?.[1] ?? '';
	// the element's content up to its own closing tag, nested ones of the same name passed over
	const from = open.index + open[0].length;
	const same = new RegExp(`<(/?)${tag}\\b[^>]*>`, 'g');
	same.lastIndex = from;
	let depth = 1;
	let end = body.length;
	for (let m = same.exec(body); m; m = same.exec(body)) {
		depth += m[1] ? -1 : 1;
		if (depth === 0) {
			end = m.index;
			break;
		}
	}
	const inner = body.slice(from, end);
	if (tag === 'select') {
		const chosen = /<option\b[^>]*\sselected[^>]*>([^]*?)<\/option>/.exec(inner) ?? /<option\b[^>]*>([^]*?)<\/option>/.exec(inner);
		return chosen ? plain(chosen[1]) : '';
	}
	return plain(inner);
}

/** What each element an opening tag's aria-describedby points at reads, in its order; null for an id that points nowhere. */
export function describedBy(body: string, tag: string): (string | null)[] {
	const ids = /\saria-describedby="([^"]+)"/.exec(tag)?.[1].split(/\s+/) ?? [];
	return ids.map((id) => textOfId(body, id));
}

/**
 * For each element that `element` matches (its opening tag), its name (aria-label, else its
 * text up to the next tag) and what its description reads; an id that points nowhere reads "?".
 */
export function describedControls(body: string, element: RegExp): [string, string][] {
	const flags = element.flags.includes('g') ? element.flags : element.flags + 'g';
	return [...body.matchAll(new RegExp(element.source, flags))].map((m) => {
		const tag = m[0];
		const name = /\saria-label="([^"]*)"/.exec(tag)?.[1] ?? plain(/^[^<]*/.exec(body.slice((m.index ?? 0) + tag.length))?.[0] ?? '');
		return [plain(name), describedBy(body, tag).map((text) => text ?? '?').join(' ')];
	});
}
