// The licence list: every component the program is built from whose licence is shown,
// with each licence text stored once under a short id.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FONT_PACKAGES, OWN_FONTS, ownFontDir } from './fonts.js';

const KIND_ORDER = ['font', 'native', 'npm', 'deb'];

// Debian packages of the libraries the back end links (the FFmpeg ones come as the one
// "native" record). Header-only libraries are listed by their -dev package.
export const BACKEND_PACKAGES = [
	'libsqlite3-0', 'nlohmann-json3-dev', 'libfmt9', 'libre2-9', 'libicu72',
	'libcurl4', 'libboost-system1.81.0', 'libssl3', 'libpugixml1v5', 'libsoxr0', 'libfftw3-single3',
	'libtag1v5', 'libchromaprint1', 'libhnswlib-dev', 'libpulse0', 'libasound2', 'libavahi-client3',
	'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libayatana-appindicator3-1', 'libkeybinder-3.0-0', 'libx11-6',
	'libglib2.0-0', 'libsecret-1-0', 'libqrencode4', 'zlib1g', 'libbrotli1', 'libuuid1', 'libstb0',
	'libtbb12'
];
export const FFMPEG_PACKAGES = ['libavformat59', 'libavcodec59', 'libavutil57', 'libswresample4'];

// Packages whose copyright file is not in the machine-readable form, so no "License:" line
// names the licence: what that file says in prose. ALSA's file is machine-readable but
// spells its licence "LPGL-2.1+", which no search for LGPL finds.
const PROSE_LICENSES = { 'libavahi-client3': 'LGPL-2.0-or-later', 'libx11-6': 'MIT', libasound2: 'LGPL-2.1+' };

// Libraries built from a source package that is mostly something else (util-linux's tools,
// keybinder's GPL examples): their "Files: *" paragraph names the rest, the library's own
// folder has a paragraph of its own.
const LIBRARY_FILES = { libuuid1: 'libuuid/*', 'libkeybinder-3.0-0': 'libkeybinder/*' };

const LICENSE_FILE = /^(licen[cs]e|copying|unlicense)([.-].*)?$/i;

function textId(text) {
	return createHash('sha256').update(text).digest('hex').slice(0, 12);
}

function repositoryOf(pkg) {
	let r = pkg.repository;
	if (r && typeof r === 'object') r = r.url;
	if (typeof r !== 'string' || r === '') return null;
	r = r.replace(/^git\+/, '').replace(/\.git$/, '').replace(/^git:\/\//, 'https://');
	if (/^github:/.test(r)) r = `https://github.com/${r.slice(7)}`;
	else if (/^[\w.-]+\/[\w.-]+$/.test(r)) r = `https://github.com/${r}`;
	return r;
}

/** A package's declared licence as text: older packages give an object or a list of them. */
function npmLicense(pkg) {
	const type = (l) => (typeof l === 'string' ? l : typeof l?.type === 'string' ? l.type : null);
	const declared = type(pkg.license) ?? (Array.isArray(pkg.licenses) ? pkg.licenses.map(type).filter(Boolean).join(' OR ') : null);
	return declared || 'UNKNOWN';
}

function licenseFiles(dir) {
	let names = [];
	try {
		names = readdirSync(dir).filter((n) => LICENSE_FILE.test(n)).sort();
	} catch {
		return [];
	}
	return names.slice(0, 4).map((n) => readFileSync(join(dir, n), 'utf8'));
}

function dpkgInfo(pkg) {
	try {
		const out = execFileSync('dpkg-query', ['-W', '-f', '${Version}\t${Homepage}', pkg], {
			encoding: 'utf8',
			stdio: ['ignore', 'pipe', 'ignore']
		});
		const [version, homepage] = out.split('\t');
		return { version, homepage: homepage || null };
	} catch {
		return null;
	}
}

/** The licence of the paragraph for `files` ("*" unless named) of a machine-readable Debian copyright file. */
function debianLicense(text, files = '*') {
	const paragraphs = text.split(/\n\s*\n/);
	const head = new RegExp(`^Files:(?:.*\\s)?${files.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?:\\s.*)?$`, 'm');
	for (const p of paragraphs) {
		if (head.test(p)) {
			const m = p.match(/^License:\s*(.+)$/m);
			if (m) return commonName(m[1].trim());
		}
	}
	const any = text.match(/^License:\s*(.+)$/m);
	return any ? commonName(any[1].trim()) : 'see copyright';
}

/** Debian names the MIT licence "Expat"; the list shows it as the packages themselves do. */
function commonName(license) {
	return license.replace(/\bExpat\b/g, 'MIT');
}

const COMMON_LICENSES = '/usr/share/common-licenses';

/**
 * The whole texts of the licences a declared licence names ("LGPL-2.1+", "GPL-2.0-or-later",
 * "LGPL-2.1 or MPL-1.1"), from the system's common licences. A Debian copyright file only
 * points there for them, and the program runs where no such folder exists. The version-less
 * names ("GPL", "BSD") are left out: they stand for no one text.
 */
function commonLicenseTexts(license) {
	const names = license
		.split(/\s+(?:and|or|with)\s+|\s*[/(),]\s*/i)
		.map((t) => t.trim().replace(/\+$|-or-later$|-only$/, ''))
		.filter((t) => /\d/.test(t));
	const files = names.map((t) => [t, t.replace(/\.0$/, '')].map((f) => join(COMMON_LICENSES, f)).find((f) => existsSync(f)));
	return [...new Set(files.filter(Boolean))].map((f) => readFileSync(f, 'utf8'));
}

const FFMPEG_BUILDS = {
	'GPL version 2 or later': 'GPL-2.0-or-later',
	'GPL version 3 or later': 'GPL-3.0-or-later',
	'LGPL version 2.1 or later': 'LGPL-2.1-or-later',
	'LGPL version 3 or later': 'LGPL-3.0-or-later'
};

/**
 * The licence an FFmpeg library was built under, from the text its license function returns
 * (kept in the library as "libavcodec license: ..."): switching on GPL or version-3 parts at
 * build time moves the whole library to that licence, whatever its sources' files say.
 */
export function ffmpegBuildLicense(library) {
	const marker = Buffer.from('libavcodec license: ');
	const at = library.indexOf(marker);
	if (at < 0) return null;
	const end = library.indexOf(0, at);
	const built = library.subarray(at + marker.length, end < 0 ? undefined : end).toString('latin1');
	return FFMPEG_BUILDS[built] ?? built;
}

/** The FFmpeg library file (libavcodec) that a Debian package installs, read whole. */
function ffmpegLibrary(pkg) {
	try {
		const files = execFileSync('dpkg-query', ['-L', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n');
		const file = files.find((f) => /\/libavcodec\.so\.\d+$/.test(f));
		return file ? readFileSync(file) : null;
	} catch {
		return null;
	}
}

/**
 * frontEnd: [name, folder] pairs of the bundled npm packages (a name may come twice).
 * packageDir: resolves an installed package's folder by name.
 */
export function buildLicenseList({ frontEnd, packageDir }) {
	const texts = {};
	const packages = [];
	// One record per kind, name and version: npm may leave one version in two folders, and
	// the dialog tells its rows apart by exactly these three.
	const byKey = new Map();
	const add = (record, bodies) => {
		const key = `${record.kind}:${record.name}@${record.version}`;
		const ids = byKey.get(key)?.texts ?? [];
		for (const body of bodies) {
			const id = textId(body);
			if (ids.includes(id) || ids.length === 4) continue;
			texts[id] = body;
			ids.push(id);
		}
		if (!byKey.has(key)) {
			byKey.set(key, { ...record, texts: ids });
			packages.push(byKey.get(key));
		}
	};

	for (const name of FONT_PACKAGES) {
		const dir = packageDir(name);
		const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
		let family = name;
		try {
			family = JSON.parse(readFileSync(join(dir, 'metadata.json'), 'utf8')).family ?? name;
		} catch {
			// no metadata: the package name stands in
		}
		add({ kind: 'font', name: family, version: '', license: pkg.license ?? 'OFL-1.1', repository: repositoryOf(pkg) }, licenseFiles(dir));
	}

	for (const f of OWN_FONTS) {
		add({ kind: 'font', name: f.family, version: '', license: f.license, repository: f.repository }, [readFileSync(join(ownFontDir, f.licenseFile), 'utf8')]);
	}

	const ffmpeg = FFMPEG_PACKAGES.map((p) => [p, dpkgInfo(p)]).filter(([, i]) => i);
	if (ffmpeg.length) {
		const copyright = ffmpeg
			.map(([p]) => `/usr/share/doc/${p}/copyright`)
			.filter((f) => existsSync(f))
			.map((f) => readFileSync(f, 'utf8'));
		const codec = ffmpeg.map(([p]) => p).filter((p) => p.startsWith('libavcodec')).map(ffmpegLibrary).find(Boolean);
		const license = (codec && ffmpegBuildLicense(codec)) ?? (copyright.length ? debianLicense(copyright[0]) : 'LGPL-2.1-or-later');
		add({ kind: 'native', name: 'FFmpeg', version: ffmpeg[0][1].version, license, repository: ffmpeg[0][1].homepage }, [
			...new Set(copyright),
			...commonLicenseTexts(license)
		]);
	}

	for (const [name, dir] of frontEnd) {
		let pkg;
		try {
			pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
		} catch {
			continue;
		}
		add({ kind: 'npm', name: pkg.name ?? name, version: pkg.version ?? '', license: npmLicense(pkg), repository: repositoryOf(pkg) }, licenseFiles(dir));
	}

	for (const p of BACKEND_PACKAGES) {
		const info = dpkgInfo(p);
		const file = `/usr/share/doc/${p}/copyright`;
		if (!info || !existsSync(file)) continue;
		const text = readFileSync(file, 'utf8');
		const license = PROSE_LICENSES[p] ?? debianLicense(text, LIBRARY_FILES[p]);
		add({ kind: 'deb', name: p, version: info.version, license, repository: info.homepage }, [text, ...commonLicenseTexts(license)]);
	}

	const collator = new Intl.Collator('en');
	// Versions by their numbers: 9.1.0 before 10.0.0.
	const versions = new Intl.Collator('en', { numeric: true });
	packages.sort(
		(a, b) =>
			KIND_ORDER.indexOf(a.kind) - KIND_ORDER.indexOf(b.kind) ||
			collator.compare(a.name, b.name) ||
			versions.compare(a.version, b.version)
	);
	return { generated: new Date().toISOString(), packages, texts };
}
