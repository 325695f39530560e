// Nothing is rendered ahead of time: the single page starts empty and the client
// router renders everything.
export const ssr = false;
export const prerender = false;
