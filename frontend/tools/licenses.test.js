import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { bundledPackages, packageDir } from './bundle-extras.js';
import { BACKEND_PACKAGES, buildLicenseList, FFMPEG_PACKAGES, ffmpegBuildLicense } from './licenses.js';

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

	it.each([
		['an object', { license: { type: 'ISC', url: 'https://example.org/isc' } }, 'ISC'],
		['an old list', { licenses: [{ type: 'MIT' }, { type: 'Apache-2.0' }] }, 'MIT OR Apache-2.0'],
		['nothing', {}, 'UNKNOWN']
	])('names a package licence declared as %s as text', (_what, declared, license) => {
		const dir = join(root, 'declared', license);
		mkdirSync(dir, { recursive: true });
		writeFileSync(join(dir, 'package.json'), JSON.stringify({ name: 'old', version: '1.0.0', ...declared }));
		writeFileSync(join(dir, 'LICENSE'), 'old licence');
		const record = buildLicenseList({ frontEnd: [['old', dir]], packageDir }).packages.find((p) => p.kind === 'npm');
		expect(record.license).toBe(license);
	});

	it('stamps the build time in UTC with milliseconds', () => {
		expect(list.generated).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
	});
});

describe('the bundled front-end packages', () => {
	it('keep each version of a package that the bundle holds twice', () => {
		const top = join(root, 'app', 'node_modules');
		const folders = { dep1: join(top, 'dep'), host: join(top, 'host'), dep2: join(top, 'host', 'node_modules', 'dep') };
		const write = (dir, name, version) => {
			mkdirSync(dir, { recursive: true });
			writeFileSync(join(dir, 'package.json'), JSON.stringify({ name, version, license: 'MIT' }));
			writeFileSync(join(dir, 'LICENSE'), `${name} ${version} licence`);
		};
		write(folders.dep1, 'dep', '1.0.0');
		write(folders.host, 'host', '3.0.0');
		write(folders.dep2, 'dep', '2.0.0');
		const bundle = {
			'chunk-a.js': { type: 'chunk', modules: { [join(folders.dep1, 'index.js')]: {}, [join(folders.host, 'lib/x.js') + '?v=1']: {} } },
			'chunk-b.js': { type: 'chunk', modules: { ['\0' + join(folders.dep2, 'index.js')]: {}, [join(folders.dep1, 'more.js')]: {} } },
			'style.css': { type: 'asset' }
		};
		const list = buildLicenseList({ frontEnd: bundledPackages(bundle), packageDir });
		const npm = list.packages.filter((p) => p.kind === 'npm');
		expect(npm.map((p) => `${p.name}@${p.version}`)).toEqual(['dep@1.0.0', 'dep@2.0.0', 'host@3.0.0']);
		expect(list.texts[npm[1].texts[0]]).toBe('dep 2.0.0 licence');
	});

	it('order two versions of one package by their numbers, 9 before 10', () => {
		const frontEnd = ['10.0.0', '9.1.0', '9.10.0'].map((v) => fakePackage('numbered', v, { LICENSE: `numbered ${v}` }));
		const list = buildLicenseList({ frontEnd, packageDir });
		expect(list.packages.filter((p) => p.kind === 'npm').map((p) => p.version)).toEqual(['9.1.0', '9.10.0', '10.0.0']);
	});

	it('list a version that lies in two folders once, as the dialog tells rows apart by name and version', () => {
		const top = join(root, 'twice', 'node_modules');
		const dirs = [join(top, 'a', 'node_modules', 'dep'), join(top, 'b', 'node_modules', 'dep')];
		for (const dir of dirs) {
			mkdirSync(dir, { recursive: true });
			writeFileSync(join(dir, 'package.json'), JSON.stringify({ name: 'dep', version: '1.0.0', license: 'MIT' }));
			writeFileSync(join(dir, 'LICENSE'), 'dep licence');
		}
		const bundle = { 'chunk.js': { type: 'chunk', modules: Object.fromEntries(dirs.map((d) => [join(d, 'index.js'), {}])) } };
		const list = buildLicenseList({ frontEnd: bundledPackages(bundle), packageDir });
		expect(list.packages.filter((p) => p.kind === 'npm').map((p) => `${p.name}@${p.version}`)).toEqual(['dep@1.0.0']);
	});

	it('name the build tool whose own code the bundle carries', () => {
		// The module-preload loader is the build tool's code, inlined as a module of no package folder.
		const bundle = { 'chunk.js': { type: 'chunk', modules: { '\0vite/preload-helper.js': {}, '\0virtual:own': {} } } };
		const list = buildLicenseList({ frontEnd: bundledPackages(bundle), packageDir });
		const vite = JSON.parse(readFileSync(join(packageDir('vite'), 'package.json'), 'utf8'));
		expect(list.packages.filter((p) => p.kind === 'npm').map((p) => `${p.name}@${p.version} ${p.license}`)).toEqual([`vite@${vite.version} MIT`]);
		expect(list.texts[list.packages.find((p) => p.name === 'vite').texts[0]]).toContain('Vite contributors');
	});
});

/** The pkg-config modules the programs link (test and benchmark libraries left out). */
function linkedModules(cmake) {
	const modules = [];
	const blocks = [];
	for (const line of cmake.split('\n')) {
		const code = line.replace(/#.*/, '').trim();
		const open = code.match(/^if\s*\((\w+)/);
		if (open) blocks.push(open[1]);
		else if (/^endif\s*\(/.test(code)) blocks.pop();
		if (blocks.includes('MAVELIN_TESTS') || blocks.includes('MAVELIN_BENCH')) continue;
		const m = code.match(/^pkg_check_modules\s*\(\s*\w+\s+(.*)\)$/);
		if (m) modules.push(...m[1].split(/\s+/).filter((w) => !/^[A-Z_]+$/.test(w)));
	}
	return modules;
}

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
const runAll = (cmd, args) => {
	try {
		return run(cmd, args);
	} catch (e) {
		return String(e.stdout ?? '').trim();
	}
};
/** Each named Debian package's source package (one query for all). */
function sourcesOf(pkgs) {
	const lines = run('dpkg-query', ['-W', '-f', '${Package} ${source:Package}\n', ...new Set(pkgs)]).split('\n');
	return new Map(lines.map((line) => line.split(' ')));
}

describe('the back-end libraries in the licence list', () => {
	it('cover every library the build links, by its Debian source package', () => {
		const modules = linkedModules(readFileSync(new URL('../../cmake/Deps.cmake', import.meta.url), 'utf8'));
		expect(modules).toContain('sqlite3');
		const listed = new Set(sourcesOf([...BACKEND_PACKAGES, ...FFMPEG_PACKAGES]).values());
		const files = modules.map((mod) => `${run('pkg-config', ['--variable=pcfiledir', mod])}/${mod}.pc`);
		// One "package[:arch]: file" line per file.
		const owners = new Map(
			run('dpkg-query', ['-S', ...files])
				.split('\n')
				.map((line) => [line.slice(line.indexOf(': ') + 2), line.split(/[:,]/)[0]])
		);
		const sources = sourcesOf([...owners.values()]);
		const missing = modules.filter((mod, i) => !listed.has(sources.get(owners.get(files[i]))));
		expect(missing).toEqual([]);
		// Each names its licence, so that the dialog's filter finds it by that name.
		const unnamed = buildLicenseList({ frontEnd: [], packageDir }).packages.filter((p) => p.kind === 'deb' && p.license === 'see copyright');
		expect(unnamed.map((p) => p.name)).toEqual([]);
	});

	it('name no library the programs neither link nor compile in', () => {
		const cmake = readFileSync(new URL('../../cmake/Deps.cmake', import.meta.url), 'utf8');
		const pcFiles = linkedModules(cmake).map((mod) => `${run('pkg-config', ['--variable=pcfiledir', mod])}/${mod}.pc`);
		// The system headers the programs' own sources include (header-only libraries among them).
		const sourceDirs = ['backend', 'cli', 'quillet'].map((d) => fileURLToPath(new URL(`../../${d}`, import.meta.url)));
		const includes = run('grep', ['-rhoE', '^\\s*#\\s*include\\s*<[^>]+>', '--include=*.cpp', '--include=*.hpp', '--include=*.h', ...sourceDirs]);
		const headers = [...new Set(includes.split('\n').map((line) => line.replace(/.*<([^>]+)>.*/, '$1')))]
			.map((h) => ['/usr/include', '/usr/include/x86_64-linux-gnu'].map((d) => join(d, h)).find((f) => existsSync(f)))
			.filter(Boolean);
		// A header of no package (one installed by hand) is no library of the list, and makes
		// dpkg-query fail after it has named the owners of all the others.
		const owners = runAll('dpkg-query', ['-S', ...pcFiles, ...headers])
			.split('\n')
			.filter((line) => line.includes(': '))
			.flatMap((line) => line.slice(0, line.lastIndexOf(': ')).split(', ').map((p) => p.split(':')[0]));
		const used = new Set(sourcesOf(owners).values());
		const listed = sourcesOf([...BACKEND_PACKAGES, ...FFMPEG_PACKAGES]);
		expect([...listed].filter(([, source]) => !used.has(source)).map(([pkg]) => pkg)).toEqual([]);
	});

	it.each([
		['GPL version 2 or later', 'GPL-2.0-or-later'],
		['GPL version 3 or later', 'GPL-3.0-or-later'],
		['LGPL version 2.1 or later', 'LGPL-2.1-or-later'],
		['LGPL version 3 or later', 'LGPL-3.0-or-later'],
		['nonfree and unredistributable', 'nonfree and unredistributable']
	])('read FFmpeg built as "%s" from the library itself as %s', (built, license) => {
		const library = Buffer.concat([Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0]), Buffer.from(`x\0libavcodec license: ${built}\0libavcodec configuration: --prefix=/usr\0`)]);
		expect(ffmpegBuildLicense(library)).toBe(license);
		expect(ffmpegBuildLicense(Buffer.from('no such line\0'))).toBeNull();
	});

	it('give the FFmpeg libraries the licence they were built under, not only the one of their sources', () => {
		// Debian builds them with the GPL parts switched on, which the copyright file does not say.
		const file = run('dpkg-query', ['-L', 'libavcodec59']).split('\n').find((f) => /\/libavcodec\.so\.\d+$/.test(f));
		const record = buildLicenseList({ frontEnd: [], packageDir }).packages.find((p) => p.kind === 'native');
		expect(record?.license).toBe(ffmpegBuildLicense(readFileSync(file)));
		expect(record?.license).toMatch(/^GPL-/);
	});

	it.each([
		['FFmpeg', ['GPL-2']],
		['libpulse0', ['LGPL-2.1']],
		['libssl3', ['Apache-2.0']],
		['libtag1v5', ['LGPL-2.1', 'MPL-1.1']],
		['libgtk-3-0', ['LGPL-2', 'LGPL-2.1']]
	])('ship the whole text of the licence %s is under, which its copyright file only points to', (name, licences) => {
		// The copyright file says where the text lies on a Debian system; the program runs elsewhere too.
		const list = buildLicenseList({ frontEnd: [], packageDir });
		const record = list.packages.find((p) => p.name === name);
		const shipped = record.texts.map((id) => list.texts[id]);
		for (const licence of licences) expect(shipped, licence).toContain(readFileSync(`/usr/share/common-licenses/${licence}`, 'utf8'));
		expect(shipped.length).toBeLessThanOrEqual(4);
	});

	it.each([
		// util-linux's copyright file starts with its GPL tools; the library has a paragraph of its own.
		['libuuid1', 'BSD-3-clause'],
		['libkeybinder-3.0-0', 'MIT'],
		// Its copyright file spells it "LPGL", which a search for LGPL never finds.
		['libasound2', 'LGPL-2.1+'],
		// Debian calls the MIT licence "Expat", which a search for MIT never finds.
		['nlohmann-json3-dev', 'MIT'],
		['libfmt9', 'MIT with embedded exception'],
		['libstb0', 'public-domain or MIT']
	])('give %s the licence it is under', (name, license) => {
		const record = buildLicenseList({ frontEnd: [], packageDir }).packages.find((p) => p.name === name);
		expect(record?.license).toBe(license);
	});
});
