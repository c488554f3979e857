// The math typesetter and its style sheet, in a module of their own so the
// page fetches them only once a text holds math.
import katex from 'katex';
import 'katex/dist/katex.css';

export default katex;
