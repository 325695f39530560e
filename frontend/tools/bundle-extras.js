// A Vite plugin for the client build: adds the font files under /fonts/ and writes the
// licence list /licenses.json from the components the program is really built from.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { FONT_FILES, OWN_FONTS, ownFontDir } from './fonts.js';
import { buildLicenseList } from './licenses.js';

const require = createRequire(import.meta.url);

export function packageDir(name) {
	return dirname(require.resolve(`${name}/package.json`));
}

/**
 * The npm packages whose code ended up in the bundle, as [name, folder] pairs: one per
 * folder, so two versions of one package (one nested below another) are two entries.
 */
export function bundledPackages(bundle) {
	const found = new Map();
	for (const item of Object.values(bundle)) {
		if (item.type !== 'chunk') continue;
		for (const id of Object.keys(item.modules)) {
			// The build tool's own helpers (the module-preload loader) are virtual modules of
			// no folder, but their code is the build tool's and ships under its licence.
			if (id.startsWith('\0vite/')) {
				found.set(packageDir('vite'), 'vite');
				continue;
			}
			const path = id.replace(/^\0/, '').split('?')[0];
			const at = path.lastIndexOf('/node_modules/');
			if (at < 0) continue;
			const m = path.slice(at + '/node_modules/'.length).match(/^((?:@[^/]+\/)?[^/]+)\//);
			if (m) found.set(path.slice(0, at + '/node_modules/'.length + m[1].length), m[1]);
		}
	}
	return [...found].map(([dir, name]) => [name, dir]);
}

/** @returns {import('vite').Plugin} */
export function bundleExtras() {
	let client = false;
	return {
		name: 'mavelin-bundle-extras',
		apply: 'build',
		configResolved(config) {
			client = !config.build.ssr;
		},
		generateBundle(_options, bundle) {
			if (!client) return;
			for (const [pkg, file, served] of FONT_FILES) {
				this.emitFile({ type: 'asset', fileName: `fonts/${served}`, source: readFileSync(join(packageDir(pkg), 'files', file)) });
			}
			for (const f of OWN_FONTS) {
				this.emitFile({ type: 'asset', fileName: `fonts/${f.file}`, source: readFileSync(join(ownFontDir, f.file)) });
			}
			const list = buildLicenseList({ frontEnd: bundledPackages(bundle), packageDir });
			this.emitFile({ type: 'asset', fileName: 'licenses.json', source: JSON.stringify(list) });
		}
	};
}
