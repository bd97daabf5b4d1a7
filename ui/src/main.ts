import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { inApp } from './lib/bridge';
import { uiStore } from './lib/state.svelte';

mount(App, { target: document.getElementById('app')! });

// Browser tests reach the page's state outside the program's window (where the page is no
// different from what any script on its own origin could already do).
if (!inApp) Object.assign(window, { tovikPage: { uiStore } });
