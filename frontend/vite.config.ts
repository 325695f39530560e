import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { bundleExtras } from './tools/bundle-extras.js';

export default defineConfig({
	plugins: [sveltekit(), bundleExtras()],
	server: { port: 1421, strictPort: true },
	test: {
		include: ['src/**/*.test.ts', 'tools/**/*.test.js'],
		environment: 'node',
		// Times are shown in the machine's zone, so the texts the tests expect hold in one
		// zone only: a zone of its own for every run, with summer time, so that a date taken
		// in UTC where the local one belongs (or the other way round) shows.
		env: { TZ: 'Europe/Berlin' },
		// The contrast test reads the global style sheet's own text.
		css: { include: [/app\.css/] },
		// The first test of a file that imports a view compiles the view's whole module graph
		// inside its own time: seconds on a quiet machine, several times that on a loaded one.
		testTimeout: 30_000,
		hookTimeout: 30_000
	}
});
