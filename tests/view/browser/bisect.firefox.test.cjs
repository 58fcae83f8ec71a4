// The search of the plug-in at fault in Debian's Firefox ESR: the journeys
// that the chromium suite runs too (bisect_journey.cjs).
'use strict';

const { engine } = require('./firefox.cjs');
const { bisectJourneys } = require('./bisect_journey.cjs');

bisectJourneys(engine, 'Firefox');
