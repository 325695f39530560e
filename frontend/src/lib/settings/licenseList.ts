// The shipped licence list (/licenses.json): loading, filtering and the row labels.
import { markText } from '../shared/i18n';

export interface LicensePackage {
	kind: string;
	name: string;
	version: string;
	license: string;
	repository?: string | null;
	texts: string[];
	standardText?: boolean;
}
export interface LicenseList {
	packages: LicensePackage[];
	texts: Record<string, string>;
}

export const KIND_LABELS: Readonly<Record<string, string>> = {
	deb: 'C/C++',
	npm: 'JavaScript',
	font: markText('Schrift'),
	native: markText('Native Bibliothek')
};

export const packageKey = (p: Pick<LicensePackage, 'kind' | 'name' | 'version'>) => `${p.kind}:${p.name}@${p.version}`;

/** Packages whose name or licence contains the trimmed filter, case folded; all for an empty one. */
export function filterPackages(list: readonly LicensePackage[], filter: string): LicensePackage[] {
	const f = filter.trim().toLowerCase();
	if (!f) return [...list];
	return list.filter((p) => p.name.toLowerCase().includes(f) || String(p.license ?? '').toLowerCase().includes(f));
}

const isText = (v: unknown): v is string => typeof v === 'string';

function wellFormed(p: unknown): p is LicensePackage {
	if (!p || typeof p !== 'object') return false;
	const r = p as Record<string, unknown>;
	return isText(r.kind) && isText(r.name) && isText(r.version) && isText(r.license) && (r.repository == null || isText(r.repository)) && Array.isArray(r.texts) && r.texts.every(isText);
}

/** Fetches the list; throws "HTTP {status}" for an unsuccessful answer and the parser's text for a broken one. */
export async function loadLicenseList(fetcher: typeof fetch = fetch): Promise<LicenseList> {
	const r = await fetcher('/licenses.json');
	if (!r.ok) throw new Error(`HTTP ${r.status}`);
	const list = (await r.json()) as LicenseList;
	if (!list || !Array.isArray(list.packages)) throw new Error('no package list');
	// A record the rows cannot show would break the dialog while it draws (or filters) them,
	// so the whole list is refused with its failure instead.
	const bad = list.packages.findIndex((p) => !wellFormed(p));
	if (bad >= 0) throw new Error(`malformed package record ${bad + 1}`);
	const texts = list.texts && typeof list.texts === 'object' && !Array.isArray(list.texts) ? list.texts : {};
	return { packages: list.packages, texts };
}
