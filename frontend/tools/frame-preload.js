// After the build: the page's head names the frame's own script and style sheet, so the
// browser fetches and compiles them while the router starts instead of after it. The frame
// is still run only once the router has started (the page imports it then); a preload
// fetches, it runs nothing.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

/**
 * The head links for the dynamic import whose dependency list holds the style sheet
 * `assets/<styleName>.*.css`: the imported script and that sheet, as site paths.
 * `files` maps each script's site path to its text.
 */
export function frameLinks(files, styleName) {
	const list = /__vite__mapDeps=\(i,m=__vite__mapDeps,d=\(m\.f\|\|\(m\.f=(\[[^\]]*\])\)\)\)/;
	for (const [site, text] of files) {
		const m = text.match(list);
		if (!m) continue;
		const deps = JSON.parse(m[1]).map((d) => posix.join(posix.dirname(site), d));
		const style = deps.find((d) => posix.basename(d).startsWith(`${styleName}.`) && d.endsWith('.css'));
		if (!style) continue;
		const script = deps[0];
		if (!script.endsWith('.js')) continue;
		return [`<link href="${script}" rel="modulepreload">`, `<link href="${style}" rel="stylesheet">`];
	}
	return null;
}

/** The page with `links` at the end of its head (once: a page that has them stays as it is). */
export function withLinks(page, links) {
	const missing = links.filter((l) => !page.includes(l));
	if (missing.length === 0) return page;
	return page.replace('</head>', `${missing.map((l) => `\t${l}\n`).join('')}\t</head>`);
}

function main() {
	const build = fileURLToPath(new URL('../build', import.meta.url));
	const files = new Map();
	for (const dir of ['nodes', 'chunks', 'entry']) {
		const at = join(build, '_app', 'immutable', dir);
		for (const name of readdirSync(at)) {
			if (name.endsWith('.js')) files.set(`/_app/immutable/${dir}/${name}`, readFileSync(join(at, name), 'utf8'));
		}
	}
	const links = frameLinks(files, 'AppRoot');
	if (!links) throw new Error('frame-preload: no import of the frame found in the build');
	const index = join(build, 'index.html');
	writeFileSync(index, withLinks(readFileSync(index, 'utf8'), links));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
