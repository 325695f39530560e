// The front end's version, as the About section and the mobile overview show it.
export const APP_NAME = 'Mavelin';
export const APP_VERSION = '9.1.4';
