import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { bundleExtras } from './tools/bundle-extras.js';

export default defineConfig({
	plugins: [sveltekit(), bundleExtras()],
	server: { port: 1421, strictPort: true },
	test: {
		include: ['src/**/*.test.ts', 'tools/**/*.test.js'],
		environment: 'node'
	}
});
