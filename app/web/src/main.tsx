import { render } from 'preact';
import { App } from './App';
import { trackWindow } from './core/shown';
import './styles.css';

trackWindow();
render(<App />, document.getElementById('root')!);
