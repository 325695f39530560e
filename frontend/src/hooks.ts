import type { Reroute } from '@sveltejs/kit';

// The program answers every address with the one page (a deep link, "/index.html", an
// address typed by hand), and the page has one route: without this the router met any other
// path with its error screen, and "Neu laden" only loaded that screen again.
export const reroute: Reroute = () => '/';
