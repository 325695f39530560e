import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // One page; every path falls back to it and the client router takes over.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
    // The asset table answers the served page with hashes computed from the built files,
    // so the framework must not add a policy of its own.
    version: { pollInterval: 3600000 }
  }
};
