import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  server: { port: 1421, strictPort: true },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node'
  }
});
