import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { packageDir } from './bundle-extras.js';
import { buildLicenseList } from './licenses.js';

const root = mkdtempSync(join(tmpdir(), 'mavelin-licenses-'));
afterAll(() => rmSync(root, { recursive: true, force: true }));

/** A bundled package folder with a package.json and the given licence files. */
function fakePackage(name, version, files) {
	const dir = join(root, name.replace('/', '+'), version);
	mkdirSync(dir, { recursive: true });
	writeFileSync(join(dir, 'package.json'), JSON.stringify({ name, version, license: 'MIT', repository: `git+https://example.org/${name}.git` }));
	for (const [file, text] of Object.entries(files)) writeFileSync(join(dir, file), text);
	return [`${name}@${version}`, dir];
}

describe('the licence list', () => {
	const shared = 'MIT License\n\nPermission is hereby granted ...\n';
	const frontEnd = new Map([
		fakePackage('a-b', '1.0.0', { LICENSE: shared }),
		fakePackage('a_b', '2.0.0', { 'LICENSE.md': shared, NOTICE: 'not a licence' }),
		fakePackage('Zeta', '0.1.0', { 'COPYING.txt': 'GPL text', 'LICENCE-MIT': shared })
	]);
	const list = buildLicenseList({ frontEnd, packageDir });

	it('orders by kind, then by name in collation order (underscore before hyphen)', () => {
		const kinds = list.packages.map((p) => p.kind);
		const order = ['font', 'native', 'npm', 'deb'];
		expect([...kinds].sort((a, b) => order.indexOf(a) - order.indexOf(b))).toEqual(kinds);
		expect(list.packages.filter((p) => p.kind === 'npm').map((p) => p.name)).toEqual(['a_b', 'a-b', 'Zeta']);
		const fonts = list.packages.filter((p) => p.kind === 'font');
		expect(fonts.filter((p) => p.license === 'OFL-1.1')).toHaveLength(6);
		expect(fonts.filter((p) => p.license === 'Bitstream-Vera').map((p) => p.name)).toEqual(['Mavelin Symbols']);
		expect(fonts.every((p) => p.version === '' && p.texts.length > 0)).toBe(true);
		// The symbol subset carries the notice its licence asks every copy to carry.
		const symbols = fonts.find((p) => p.name === 'Mavelin Symbols');
		expect(list.texts[symbols.texts[0]]).toContain('Bitstream Vera is a trademark of Bitstream, Inc.');
	});

	it('keeps each text once, under a 12-digit id every record can find', () => {
		const byName = Object.fromEntries(list.packages.map((p) => [p.name, p]));
		expect(byName['a-b'].texts).toEqual(byName['a_b'].texts);
		expect(byName['Zeta'].texts).toHaveLength(2);
		expect(Object.values(list.texts).filter((t) => t === shared)).toHaveLength(1);
		for (const p of list.packages) {
			for (const id of p.texts) {
				expect(id).toMatch(/^[0-9a-f]{12}$/);
				expect(list.texts[id]).toBeTypeOf('string');
			}
		}
		expect(byName['a_b'].repository).toBe('https://example.org/a_b');
	});

	it('stamps the build time in UTC with milliseconds', () => {
		expect(list.generated).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
	});
});
