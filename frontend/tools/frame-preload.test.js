import { describe, expect, it } from 'vitest';
import { frameLinks, withLinks } from './frame-preload.js';

const node = (deps) => `const __vite__mapDeps=(i,m=__vite__mapDeps,d=(m.f||(m.f=${JSON.stringify(deps)})))=>i.map(i=>d[i]);import("../chunks/A1.js");`;

describe('frame preload links', () => {
	it('names the import whose dependencies hold the frame style sheet, as site paths', () => {
		const files = new Map([
			['/_app/immutable/chunks/Z9.js', node(['./P1.js', './Q2.js', '../assets/Other.x1.css'])],
			['/_app/immutable/nodes/2.abc.js', node(['../chunks/A1.js', '../chunks/B2.js', '../assets/AppRoot.k3.css'])]
		]);
		expect(frameLinks(files, 'AppRoot')).toEqual([
			'<link href="/_app/immutable/chunks/A1.js" rel="modulepreload">',
			'<link href="/_app/immutable/assets/AppRoot.k3.css" rel="stylesheet">'
		]);
		expect(frameLinks(new Map([['/_app/immutable/nodes/0.js', 'export{}']]), 'AppRoot')).toBeNull();
	});

	it('adds the links to the head once', () => {
		const page = '<html><head>\n\t\t<title>x</title>\n\t</head><body></body></html>';
		const once = withLinks(page, ['<link a>', '<link b>']);
		expect(once.indexOf('<link a>')).toBeLessThan(once.indexOf('</head>'));
		expect(withLinks(once, ['<link a>', '<link b>'])).toBe(once);
	});
});
